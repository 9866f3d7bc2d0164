// kvm_transport: the server's only contact with the network.
//
// TKvmWebSocketServer listens on one IPv4 address and port (plain ws:// or wss://), answers
// the WebSocket upgrade on the path "kvm" with the subprotocol "vimbrix9", and calls the
// server back on upgrade, on every incoming text or binary frame, on a received close frame
// and on disconnect. The server reaches connections through three operations only
// (IKvmTransport): QueueConnectionFrames, which appends frames to one connection's outgoing
// queue without ever waiting, AbortConnection, which drops one connection at once, and
// CloseAfterQueued, which closes it once what was queued before has been sent.
//
// The server core is written against IKvmTransport, so its tests run without a listener,
// on a fake transport. Boost.Beast, Asio and OpenSSL stay inside the transport's own .cpp
// files: nothing here pulls them in.
//
// Threads. The transport runs a small pool of network threads. Each connection lives on its
// own strand: its callbacks run one at a time and in order, on one of those threads, while
// other connections proceed on the others. A callback that blocks holds up its own
// connection (and one pool thread), nobody else's.
//
// Lock order: the connection list's reader/writer lock, then one connection's queue lock.
// Neither is ever held while a callback runs or while bytes go to the network, and the
// server lock is never held while either is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvm_base.h"

// The most frames one QueueConnectionFrames call may carry, and the most frames pending on
// one connection after the call. A video batch is at most 20 tiles plus its framing
// messages, so 64 leaves room for a second batch and the state and reply messages.
inline constexpr uint32_t KvmMaxQueuedFrames = 64;
// The most payload bytes one call may carry, and the most pending on one connection after
// the call (pending plus new, summed in 64 bits). Two full-size packets.
inline constexpr uint64_t KvmMaxQueuedBytes = 4194304;
// The longest payload of one incoming frame; a longer one ends the connection while its
// header is read.
inline constexpr uint64_t KvmMaxIncomingPayload = 4194304;
// The most bytes of the transport's own frames (the 101 answer, pongs, pings, the close
// frame) waiting to be written on one connection; one more ends the connection, as a full
// queue ends a viewer's. With the queue's bound and the batch in flight, this bounds every
// byte a connection can make the server hold.
inline constexpr uint64_t KvmMaxControlBytes = 65536;

// Result of QueueConnectionFrames (and of the server's SendFrames).
enum TKvmSendStatus : int32_t {
  SendQueued = 0,     // every frame was appended
  SendBusy = 1,       // the queue lock was held by another thread; nothing appended
  SendOverLimit = 2,  // the call, or the queue after it, would exceed 64 frames or 4 MiB
  SendGone = 3,       // the transport is stopping, or no running connection has that id
  SendInvalid = 4,    // empty list, a frame neither text nor binary, or a null payload
};

// WebSocket opcodes. The server queues only focText and focBinary, and receives those (the
// close frame arrives as its own event; pings and pongs are answered by the transport).
enum TKvmWsOpcode : uint8_t {
  focContinuation = 0,
  focText = 1,
  focBinary = 2,
  focConnectionClose = 8,
  focPing = 9,
  focPong = 10,
};

// One outgoing frame. The payload is a shared read-only packet: queueing a frame to many
// connections shares the same bytes, it never copies them. A text frame carries ASCII.
struct TKvmWsFrame {
  TKvmWsOpcode Opcode = focBinary;
  TKvmPacket Payload;  // must not be null

  static TKvmWsFrame Text(std::string_view text) { return {focText, MakePacket(TKvmBytes(text))}; }
  static TKvmWsFrame Binary(TKvmPacket packet) { return {focBinary, std::move(packet)}; }
};
using TKvmWsFrames = std::vector<TKvmWsFrame>;

// What the server core needs of the transport. Both operations may be called from any
// thread, and never while the server lock is held.
class IKvmTransport {
 public:
  virtual ~IKvmTransport() = default;

  // Appends `frames`, in order, to the outgoing queue of connection `connectionId`, all or
  // nothing, without waiting for anything (the queue lock is only tried). Checks, in order:
  // empty list -> SendInvalid; stopping -> SendGone; more than 64 frames -> SendOverLimit;
  // a frame not text/binary or with a null payload -> SendInvalid; more than 4 MiB in the
  // call -> SendOverLimit; no running connection with that id -> SendGone; queue lock
  // held -> SendBusy; pending plus new above 64 frames or 4 MiB -> SendOverLimit.
  // The connection's strand then sends the frames in order. Throws only std::bad_alloc,
  // with the queue unchanged.
  virtual TKvmSendStatus QueueConnectionFrames(const TKvmWsFrames& frames,
                                               uint64_t connectionId) = 0;

  // Drops the connection at once, whatever its state: no close frame, a TCP reset. An
  // unknown id does nothing. From the return on the connection takes no frame (SendGone)
  // and no frame of it reaches OnFrame, even one already read. The disconnect callback
  // follows on the connection's strand.
  virtual void AbortConnection(uint64_t connectionId) = 0;

  // Ends the connection after what is queued to it: from the return on it takes no frame
  // (SendGone) and no frame of it reaches OnFrame, as after an abort, but the frames queued
  // before the call are still sent, in order, within the write time-out; then a close frame
  // (1008, policy violation) and the closing handshake, within the handshake time-out. How
  // a viewer that went over a quota is closed: the replies to its requests before the one
  // that went over are delivered first. An unknown id does nothing; an abort overrides it.
  // The disconnect callback follows on the connection's strand.
  virtual void CloseAfterQueued(uint64_t connectionId) = 0;
};

// The frame sink of the server's single-connection direct mode (connection id 1). Nothing in
// the program assigns one; it is declared for the server's direct-mode branch.
class IKvmDirectSender {
 public:
  virtual ~IKvmDirectSender() = default;
  // Same statuses as QueueConnectionFrames.
  virtual TKvmSendStatus SendFrames(const TKvmWsFrames& frames) = 0;
};

// The server's callbacks. Each runs on the strand of the connection concerned, never two at
// once for one connection, and must not throw (an escaping exception is logged and drops
// the connection). Empty functions are skipped (an empty OnUpgrade accepts).
struct TKvmTransportEvents {
  // A valid WebSocket upgrade request arrived: `path` is the request's path without its
  // leading "/" (query included), `connectionId` the id the connection will keep, `address`
  // the peer's IPv4 address in dotted form (per-address limits key on it). Called
  // before the 101 answer; 200 accepts, any other status refuses: the transport answers
  // with that status and "Connection: close", and closes. Statuses outside 300..599 are
  // sent as 500. Once it has accepted, the connection runs: frames queued to it are sent
  // after the 101, so a client holding the 101 can be sent frames at once.
  std::function<int(uint64_t connectionId, const std::string& path, const std::string& address)>
      OnUpgrade;
  // A complete text or binary message (at most 4 MiB), in order of arrival.
  std::function<void(uint64_t connectionId, TKvmWsOpcode opcode, const TKvmBytes& payload)>
      OnFrame;
  // The peer sent a close frame (the transport answers it). OnDisconnect follows.
  std::function<void(uint64_t connectionId)> OnCloseFrame;
  // The peer sent a text message that is not valid UTF-8. The transport has already failed
  // the connection (close code 1007, as WebSocket requires); OnDisconnect follows.
  std::function<void(uint64_t connectionId)> OnInvalidText;
  // The connection ended, for whatever reason: close frame, read or write error, time-out,
  // abort, a failed 101, transport stop. Called exactly once for every connection whose
  // OnUpgrade returned 200, and for no other; after it the id is gone for good.
  std::function<void(uint64_t connectionId)> OnDisconnect;
};

struct TKvmTransportSettings {
  std::string Address = "127.0.0.1";  // dotted IPv4
  uint16_t Port = 7900;               // 0 picks a free port (see Port())
  std::string Path = "kvm";           // without the leading "/"
  std::string Subprotocol = "vimbrix9";
  // TLS: a certificate file enables wss://. Without a key file the certificate file is a
  // PKCS#12 bundle (or a PEM file holding the key too) opened with TlsPassword; with one it
  // is a PEM certificate (chain) and the key file a PEM private key, encrypted or not. The
  // password is never printed.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsPassword;
  uint32_t Threads = 4;               // network threads, at least 1
  uint32_t HandshakeTimeoutMs = 30000;  // TLS handshake plus upgrade request, and the close
  uint32_t IdlePingMs = 20000;        // ping after this long without incoming data; the
                                      // peer is dropped after twice as long
  // A write that has moved no byte for this long ends the connection (a peer that stopped
  // reading holds a descriptor and a full queue until then, no longer).
  uint32_t WriteTimeoutMs = 30000;
  // Connections still in their TLS handshake or upgrade request, in all and from one remote
  // address. The bound in all is also at most a quarter of the process's descriptor limit
  // (read again as connections arrive), so that viewers always have descriptors left. When
  // one more is accepted, an address at its own bound gives up its oldest; at the bound in
  // all, the address holding the most gives up its oldest. A peer that opens slow
  // connections from one address so only ever displaces its own (kvm_handshake_table.h).
  uint32_t MaxHandshakes = 64;
  uint32_t MaxHandshakesPerAddress = 48;  // leaves a quarter of the 64 to the others
  // Pings and pongs a peer may send: a burst, then so many a second. They are answered by
  // the transport and never reach the server, so no quota of the server sees them; a peer
  // over this rate is dropped.
  uint32_t PingBurst = 64;
  uint32_t PingsPerSecond = 8;
};

// One connection as the connection list sees it: its id, its state and its outgoing queue.
// The network session derives from it; tests derive fakes.
class TKvmConnectionEntry {
 public:
  enum class TState : uint8_t { Create, Run, Close };

  explicit TKvmConnectionEntry(uint64_t id) : id_(id) {}
  TKvmConnectionEntry(const TKvmConnectionEntry&) = delete;
  TKvmConnectionEntry& operator=(const TKvmConnectionEntry&) = delete;
  virtual ~TKvmConnectionEntry() = default;

  uint64_t Id() const { return id_; }
  TState State() const { return state_.load(std::memory_order_acquire); }
  void SetState(TState s) { state_.store(s, std::memory_order_release); }
  // Create -> Run, unless the connection was condemned meanwhile (false then).
  bool StartRunning() {
    TState expected = TState::Create;
    return state_.compare_exchange_strong(expected, TState::Run, std::memory_order_acq_rel);
  }

  // Queue steps of QueueConnectionFrames after the list lookup: try the queue lock, check
  // the limits with the pending frames, append all. `bytes` is the payload total of
  // `frames`, already checked against the per-call limits. Any thread.
  TKvmSendStatus Append(const TKvmWsFrames& frames, uint64_t bytes);
  // Moves every pending frame into `out` (emptied first; capacities are swapped, not
  // freed). Returns false, and marks the writer idle, when nothing was pending: the next
  // Append will call WakeWriter() again. Writer side only.
  bool TakePending(TKvmWsFrames& out);
  // Frames and bytes pending now (under the lock; for tests and statistics).
  size_t PendingFrames() const;
  uint64_t PendingBytes() const;

  // Drops the connection at once (see IKvmTransport::AbortConnection): from the return on,
  // nothing is queued to it and no further frame of it reaches the server. Any thread.
  virtual void Abort() = 0;
  // Ends the connection once what is pending has been sent (see
  // IKvmTransport::CloseAfterQueued). A connection that cannot send its queue any more
  // aborts. Any thread.
  virtual void CloseAfterQueued() { Abort(); }

 protected:
  // Called, outside the queue lock, by the Append that found the writer idle: the writer
  // must run TakePending soon. Any thread.
  virtual void WakeWriter() = 0;

  // The queue lock: held only to append or to take, never while writing to the network.
  mutable std::mutex queueLock_;

 private:
  const uint64_t id_;
  std::atomic<TState> state_{TState::Create};
  // Guarded by queueLock_.
  TKvmWsFrames pending_;
  uint64_t pendingBytes_ = 0;
  bool writerBusy_ = false;  // a WakeWriter is due or the writer is running
};

// The list of open connections: the senders look connections up in it, the transport adds and
// removes them as they start and end. One plain mutex guards it, held for a lookup and an append,
// or for one pass that posts an abort to every connection; nothing under it calls back into the
// list. Not a reader/writer lock: MinGW-w64's (winpthreads, behind std::shared_mutex there) fails
// lock calls when several threads use a new one at once, and the standard library goes on as if it
// held the lock.
class TKvmConnectionList {
 public:
  void Add(std::shared_ptr<TKvmConnectionEntry> entry);
  void Remove(uint64_t id);
  std::shared_ptr<TKvmConnectionEntry> Find(uint64_t id) const;
  size_t Count() const;

  // From now on QueueFrames answers SendGone to every non-empty list.
  void SetStopping() { stopping_.store(true, std::memory_order_release); }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  TKvmSendStatus QueueFrames(const TKvmWsFrames& frames, uint64_t connectionId);
  void Abort(uint64_t connectionId);
  void CloseAfterQueued(uint64_t connectionId);
  void AbortAll();
  // Drops every entry (after the network threads have stopped).
  void Clear();

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, std::shared_ptr<TKvmConnectionEntry>> entries_;  // lock_
  std::atomic<bool> stopping_{false};
};

// The WebSocket server. Construction binds and listens at once and starts the network
// threads; destruction stops it (Stop()).
class TKvmWebSocketServer final : public IKvmTransport {
 public:
  // Throws Exception when the address is not an IPv4 address, the TLS files cannot be
  // loaded ("wrong password" included), or binding or listening fails (port in use).
  TKvmWebSocketServer(const TKvmTransportSettings& settings, TKvmTransportEvents events);
  ~TKvmWebSocketServer() override;
  TKvmWebSocketServer(const TKvmWebSocketServer&) = delete;
  TKvmWebSocketServer& operator=(const TKvmWebSocketServer&) = delete;

  // The port actually listened on.
  uint16_t Port() const;
  bool Tls() const;
  // Connections from accept until their end (upgraded or not).
  size_t ConnectionCount() const;
  // Connections accepted and still in their TLS handshake or upgrade request.
  size_t HandshakeCount() const;

  // Stops accepting, aborts every connection (their OnDisconnect run meanwhile, for up to
  // a few seconds), ends the network loop and joins its threads. Idempotent; not from a
  // callback.
  void Stop();

  TKvmSendStatus QueueConnectionFrames(const TKvmWsFrames& frames,
                                       uint64_t connectionId) override;
  void AbortConnection(uint64_t connectionId) override;
  void CloseAfterQueued(uint64_t connectionId) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
