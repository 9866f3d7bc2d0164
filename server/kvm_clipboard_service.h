// kvm_clipboard_service: the server's side of the clipboard.
//
// The controlling viewer reads and replaces the text of the server's clipboard with 'cQ'
// requests (kvm_clipboard_protocol); every request gets one 'cR' reply, except when it closes
// the connection. The TKvmServer methods here (kvm_clipboard_service.cpp):
//
//   HandleClipboardRequest (connection thread) parses the request; then, under the server
//     lock, accepts it only from an authenticated, ready client whose request carries the
//     successor of its last accepted serial and fits both clipboard quotas (one request of
//     KvmClipMessageBurst, and its whole length of KvmClipByteBurst). Anything else counts
//     a security rejection and closes the connection, silently, after the replies to its
//     earlier requests (CloseAfterQueued): those already queued, and the one the worker
//     may still be preparing, whose delivery (DeliverClipReply) then closes it. An
//     accepted request that ClipboardAllowed refuses is answered 4, 4; one the worker
//     cannot take (busy, stopping, absent) is answered 2 for each operation asked for; the
//     worker answers the others.
//   ClipboardAllowed (any thread, takes the server lock): the client exists, is ready,
//     authenticated, may control and owns control, capture works, the epoch is the server's
//     current one, and input is allowed.
//   SendClipReply (worker or connection thread, never under the server lock): the reply is
//     sent as one binary frame, stripped to 4, 4 without text when ClipboardAllowed refuses
//     it now. A reply that cannot be built is never sent empty: its text is dropped (a read
//     that succeeded becomes ClipFailed); failing that, or when the frame is not queued, the
//     connection is closed.
//
// The worker (kvm_clipboard_server_worker) is made by MakeClipboardWorker; whoever starts
// the server owns it and publishes it in TKvmServer::ClipboardWorker under the server lock.
// To stop it: take it out of ClipboardWorker under the lock, release the lock, destroy it.
#pragma once

#include <memory>

#include "kvm_clipboard_base.h"
#include "kvm_clipboard_server_worker.h"
#include "kvm_server.h"

// Whether a clipboard back-end is made at all: not on a Wayland desktop, where the
// back-end's window cannot reach the clipboard.
bool ClipboardBackendEnabled();

// A worker (not started) that serves `server`'s requests with back-ends from `factory`, the
// server's ClipboardAllowed and SendClipReply as its callbacks and the server's clock. The
// server must outlive the worker.
std::unique_ptr<TKvmClipboardServerWorker> MakeClipboardWorker(
    TKvmServer& server, TKvmClipboardBackendFactory factory, bool enabled);
