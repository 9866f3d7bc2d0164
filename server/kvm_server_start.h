// kvm_server_start: the program's server, started and stopped as a whole.
//
// TKvmServer's core constructor builds the shared state over any transport. The start-up
// constructor (TKvmServer(options, directMode), defined in kvm_server_start.cpp) builds on
// it, in this order: the codec check, the JPEG probe, the WebSocket listener (wired to the
// server's upgrade, frame, close-frame and disconnect callbacks, with TLS when a
// certificate is given), and only once it listens the clipboard service, the encode thread
// and last the capture thread. It runs on the main thread.
//
// An error anywhere in it propagates after the destructor has torn down what was built
// (the core constructor has completed by then, so the destructor does run). The destructor
// stops, in order: the clipboard service, the capture thread, the encode thread (joined but
// kept until the listener is gone: connection threads still wake it), the listener with its
// connections (their disconnect callbacks run meanwhile on the intact table), then it
// releases the control owner's held inputs, empties the table, and the metrics writer
// writes its last row.
#pragma once

#include <string>

#include "kvm_options.h"
#include "kvm_transport.h"

// The address and port the server listens on as printed: "127.0.0.1:7900".
std::string KvmListenText(const TKvmServerOptions& options);

// The listener's settings for `options`: address, port, TLS files with `tlsPassword`, the
// path "kvm" and the subprotocol "vimbrix9".
TKvmTransportSettings KvmTransportSettingsFor(const TKvmServerOptions& options,
                                              const std::string& tlsPassword);
