// kvm_sim_platform: a complete simulated Windows desktop in one object.
//
// It owns one TKvmSimDesktop and one of every simulated service built on it, and installs
// them all (with the desktop's clock) for as long as it lives:
//
//   TKvmSimPlatform sim;                        // one 1920x1080 primary monitor at (0, 0)
//   sim.desk.Fill({0, 0, 256, 256}, 255, 0, 0); // paint
//   sim.desk.clock.Advance(1000);               // move time
//   sim.input.Log();                            // what was injected
//
// The services are public so that a test can configure them and inject failures; each keeps
// its own header's rules. The previous platform is restored on destruction, before any
// service is destroyed. Instances nest like TKvmPlatformScope (the innermost one wins) and
// must be destroyed in reverse order of construction.
//
// Thread rules: construct and destroy on one thread while no back-end thread runs; the
// services themselves are safe from any thread.
#pragma once

#include "kvm_platform.h"
#include "kvm_sim_clipboard.h"
#include "kvm_sim_cursor.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"
#include "kvm_sim_duplication.h"
#include "kvm_sim_gdi.h"
#include "kvm_sim_input.h"
#include "kvm_sim_session.h"

class TKvmSimPlatform {
 public:
  TKvmSimPlatform();
  TKvmSimPlatform(const TKvmSimPlatform&) = delete;
  TKvmSimPlatform& operator=(const TKvmSimPlatform&) = delete;

  // The registry entries this object installed (its clock and services).
  TKvmPlatform Platform();

  // Declared in dependency order: the desktop first, the scope last.
  TKvmSimDesktop desk;
  TKvmSimDisplay display;
  TKvmSimGdi gdi;
  TKvmSimSession session;
  TKvmSimCursor cursor;
  TKvmSimInput input;
  TKvmSimDuplication duplication;
  TKvmSimClipboard clipboard;

 private:
  TKvmPlatformScope scope_;
};
