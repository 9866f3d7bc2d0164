#include "kvm_sim_platform.h"

TKvmSimPlatform::TKvmSimPlatform()
    : display(desk),
      gdi(desk),
      session(desk),
      cursor(desk),
      input(desk),
      duplication(desk),
      clipboard(desk),
      scope_(Platform()) {}

TKvmPlatform TKvmSimPlatform::Platform() {
  TKvmPlatform p;
  p.Clock = &desk.clock;
  p.Display = &display;
  p.Session = &session;
  p.Gdi = &gdi;
  p.Cursor = &cursor;
  p.Input = &input;
  p.Duplication = &duplication;
  p.Clipboard = &clipboard;
  return p;
}
