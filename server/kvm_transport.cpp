// kvm_transport: the outgoing queues, the connection list and the listener.
// The sessions are in kvm_transport_session.cpp, the TLS set-up in kvm_transport_tls.cpp.
#if defined(__GNUC__) && !defined(__clang__)
// Asio orders its handler memory with std::atomic_thread_fence, which GCC flags under
// ThreadSanitizer; the fences are correct, only invisible to the sanitizer.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "kvm_transport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <thread>

#include "kvm_transport_net.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- one connection's outgoing queue -------------------------------------------------------

TKvmSendStatus TKvmConnectionEntry::Append(const TKvmWsFrames& frames, uint64_t bytes) {
  std::unique_lock<std::mutex> lock(queueLock_, std::try_to_lock);
  if (!lock.owns_lock()) return SendBusy;
  if (pending_.size() > KvmMaxQueuedFrames || pendingBytes_ > KvmMaxQueuedBytes)
    return SendInvalid;  // cannot happen: every append below keeps both bounds
  if (pending_.size() + frames.size() > KvmMaxQueuedFrames) return SendOverLimit;
  if (pendingBytes_ + bytes > KvmMaxQueuedBytes) return SendOverLimit;
  // Grow to exactly what is needed; the only step that may throw, before anything changed.
  pending_.reserve(pending_.size() + frames.size());
  pending_.insert(pending_.end(), frames.begin(), frames.end());  // shares the packets
  pendingBytes_ += bytes;
  const bool wake = !writerBusy_;
  writerBusy_ = true;
  lock.unlock();
  if (wake) WakeWriter();
  return SendQueued;
}

bool TKvmConnectionEntry::TakePending(TKvmWsFrames& out) {
  out.clear();  // releases the packets already sent outside the lock
  std::lock_guard<std::mutex> lock(queueLock_);
  if (pending_.empty()) {
    writerBusy_ = false;
    return false;
  }
  pending_.swap(out);
  pendingBytes_ = 0;
  return true;
}

size_t TKvmConnectionEntry::PendingFrames() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return pending_.size();
}

uint64_t TKvmConnectionEntry::PendingBytes() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return pendingBytes_;
}

// ---- the connection list -------------------------------------------------------------------

void TKvmConnectionList::Add(std::shared_ptr<TKvmConnectionEntry> entry) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  const uint64_t id = entry->Id();
  entries_[id] = std::move(entry);
}

void TKvmConnectionList::Remove(uint64_t id) {
  std::shared_ptr<TKvmConnectionEntry> gone;  // destroyed after the lock is released
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  gone = std::move(it->second);
  entries_.erase(it);
}

std::shared_ptr<TKvmConnectionEntry> TKvmConnectionList::Find(uint64_t id) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

size_t TKvmConnectionList::Count() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return entries_.size();
}

TKvmSendStatus TKvmConnectionList::QueueFrames(const TKvmWsFrames& frames,
                                               uint64_t connectionId) {
  if (frames.empty()) return SendInvalid;
  if (Stopping()) return SendGone;
  if (frames.size() > KvmMaxQueuedFrames) return SendOverLimit;
  uint64_t bytes = 0;
  for (const TKvmWsFrame& f : frames) {
    if ((f.Opcode != focText && f.Opcode != focBinary) || !f.Payload) return SendInvalid;
    bytes += f.Payload->size();
  }
  if (bytes > KvmMaxQueuedBytes) return SendOverLimit;

  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it == entries_.end() || it->second->State() != TKvmConnectionEntry::TState::Run)
    return SendGone;
  return it->second->Append(frames, bytes);
}

void TKvmConnectionList::Abort(uint64_t connectionId) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it != entries_.end()) it->second->Abort();
}

void TKvmConnectionList::CloseAfterQueued(uint64_t connectionId) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it != entries_.end()) it->second->CloseAfterQueued();
}

void TKvmConnectionList::AbortAll() {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (auto& [id, entry] : entries_) entry->Abort();
}

void TKvmConnectionList::Clear() {
  std::unordered_map<uint64_t, std::shared_ptr<TKvmConnectionEntry>> gone;
  std::unique_lock<std::shared_mutex> lock(lock_);
  gone.swap(entries_);
  lock.unlock();
}

// ---- the server ----------------------------------------------------------------------------

// ---- connections in their handshake ---------------------------------------------------------

std::shared_ptr<TKvmConnectionEntry> TKvmTransportCore::BeginHandshake(
    const std::shared_ptr<TKvmConnectionEntry>& entry) {
  std::shared_ptr<TKvmConnectionEntry> oldest;
  std::lock_guard<std::mutex> lock(handshakeLock);
  const size_t limit = settings.MaxHandshakes == 0 ? 1 : settings.MaxHandshakes;
  while (handshaking.size() >= limit && !oldest) {
    oldest = handshaking.begin()->second.lock();  // null when it has just ended
    handshaking.erase(handshaking.begin());
  }
  handshaking[entry->Id()] = entry;
  return oldest;
}

void TKvmTransportCore::EndHandshake(uint64_t id) {
  std::lock_guard<std::mutex> lock(handshakeLock);
  handshaking.erase(id);
}

size_t TKvmTransportCore::HandshakeCount() const {
  std::lock_guard<std::mutex> lock(handshakeLock);
  return handshaking.size();
}

// ---- the server ----------------------------------------------------------------------------

struct TKvmWebSocketServer::Impl {
  // Declared first, destroyed last: sessions destroyed with the io_context still use it.
  TKvmTransportCore core;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer retry{acceptor.get_executor()};
  asio::steady_timer wait{acceptor.get_executor()};  // KvmAwaitConnection's, where it polls
  TKvmSpareDescriptor spare;  // listener strand
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool stopped = false;  // owner thread only
  // The accept-failure line: at most one per kAcceptLogPeriod (listener strand).
  std::chrono::steady_clock::time_point lastAcceptLog{};
  bool acceptLogged = false;
  uint64_t unloggedAcceptFailures = 0;

  void DoAccept();
  void OnReadable(boost::system::error_code ec);
  void StartConnection(tcp::socket socket);
  void AcceptFailed(const boost::system::error_code& ec);
  void Run();
};

namespace {

// The most connections accepted on one wake of the listener before it lets others run.
constexpr int kAcceptsPerWake = 32;
// An accept that fails for want of descriptors or memory logs at most one line this often.
constexpr std::chrono::seconds kAcceptLogPeriod{10};

}  // namespace

void TKvmWebSocketServer::Impl::DoAccept() {
  KvmAwaitConnection(acceptor, wait, [this](boost::system::error_code ec) { OnReadable(ec); });
}

void TKvmWebSocketServer::Impl::OnReadable(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // stopping
  for (int i = 0; !ec && i < kAcceptsPerWake; ++i) {
    // Each connection gets its own strand; the session's operations and callbacks run on it.
    tcp::socket socket(asio::make_strand(ioc));
    KvmAcceptOne(acceptor, socket, ec);
    if (ec == asio::error::would_block) return DoAccept();
    if (ec == asio::error::connection_aborted) {
      ec = {};
      continue;
    }
    if (ec) break;
    StartConnection(std::move(socket));
  }
  if (!ec) {
    // More may be pending: go on after the handlers queued meanwhile.
    asio::post(acceptor.get_executor(), [this] { OnReadable({}); });
    return;
  }
  AcceptFailed(ec);
  // Out of descriptors: refuse the pending connection with the one in reserve and go on.
  if (KvmOutOfDescriptors(ec) && spare.RefuseOne(acceptor)) {
    asio::post(acceptor.get_executor(), [this] { OnReadable({}); });
    return;
  }
  // Out of memory, or no reserve: wait a little instead of spinning on the error.
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([this](boost::system::error_code e) {
    if (!e && acceptor.is_open()) DoAccept();
  });
}

void TKvmWebSocketServer::Impl::AcceptFailed(const boost::system::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (acceptLogged && now - lastAcceptLog < kAcceptLogPeriod) {
    ++unloggedAcceptFailures;
    return;
  }
  std::string line = "[ws] Accept failed: " + ec.message();
  if (unloggedAcceptFailures > 0)
    line += " (" + std::to_string(unloggedAcceptFailures) + " more since the last line)";
  KvmLog(line);
  acceptLogged = true;
  lastAcceptLog = now;
  unloggedAcceptFailures = 0;
}

void TKvmWebSocketServer::Impl::StartConnection(tcp::socket socket) {
  if (core.connections.Stopping()) return;
  try {
    if (std::shared_ptr<TKvmConnectionEntry> oldest = KvmStartSession(core, std::move(socket)))
      oldest->Abort();
  } catch (const std::exception& e) {  // out of memory: drop this one, keep listening
    KvmLog(std::string("[ws] Cannot start a connection: ") + e.what());
  }
}

void TKvmWebSocketServer::Impl::Run() {
  // Nothing may leave a thread: a handler that throws is logged and the loop goes on.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      KvmLog(std::string("[ws] Network loop error: ") + ExceptionClassName(e) + ": " +
             e.what());
    }
  }
}

TKvmWebSocketServer::TKvmWebSocketServer(const TKvmTransportSettings& settings,
                                         TKvmTransportEvents events)
    : impl_(std::make_unique<Impl>()) {
  TKvmTransportCore& core = impl_->core;
  core.settings = settings;
  core.events = std::move(events);
  if (!settings.TlsCertFile.empty()) {
    struct Wipe {
      std::string& s;
      ~Wipe() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
        s.clear();
      }
    } wipe{core.settings.TlsPassword};
    core.tls = KvmMakeTlsContext(settings.TlsCertFile, settings.TlsKeyFile,
                                 core.settings.TlsPassword);
  }

  boost::system::error_code ec;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(settings.Address, ec);
  if (ec) throw Exception("Invalid listen address: " + settings.Address);
  const std::string where = settings.Address + ":" + std::to_string(settings.Port);
  const tcp::endpoint endpoint(address, settings.Port);
  tcp::acceptor& acceptor = impl_->acceptor;
  KvmOpenListener(acceptor, endpoint, ec);
  if (ec) throw Exception("Cannot listen on " + where + ": " + ec.message());
  impl_->port = acceptor.local_endpoint(ec).port();

  impl_->DoAccept();
  const uint32_t threads = settings.Threads == 0 ? 1 : settings.Threads;
  try {
    for (uint32_t i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->Run(); });
  } catch (const std::system_error& e) {
    Stop();
    throw Exception(std::string("Cannot start the network threads: ") + e.what());
  }
}

TKvmWebSocketServer::~TKvmWebSocketServer() { Stop(); }

void TKvmWebSocketServer::Stop() {
  Impl& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  d.core.connections.SetStopping();
  asio::post(d.acceptor.get_executor(), [&d] {
    boost::system::error_code ignored;
    d.acceptor.close(ignored);
    d.retry.cancel();
    d.wait.cancel();
  });
  d.core.connections.AbortAll();
  // Let every connection end on its strand and report its disconnect, for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!d.threads.empty() && d.core.sessions.load() > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  d.work.reset();
  d.ioc.stop();
  for (std::thread& t : d.threads) t.join();
  d.threads.clear();
  d.core.connections.Clear();  // what did not end in time, while the TLS context still exists
}

uint16_t TKvmWebSocketServer::Port() const { return impl_->port; }
bool TKvmWebSocketServer::Tls() const { return impl_->core.tls != nullptr; }
size_t TKvmWebSocketServer::ConnectionCount() const { return impl_->core.connections.Count(); }
size_t TKvmWebSocketServer::HandshakeCount() const { return impl_->core.HandshakeCount(); }

TKvmSendStatus TKvmWebSocketServer::QueueConnectionFrames(const TKvmWsFrames& frames,
                                                          uint64_t connectionId) {
  return impl_->core.connections.QueueFrames(frames, connectionId);
}

void TKvmWebSocketServer::AbortConnection(uint64_t connectionId) {
  impl_->core.connections.Abort(connectionId);
}

void TKvmWebSocketServer::CloseAfterQueued(uint64_t connectionId) {
  impl_->core.connections.CloseAfterQueued(connectionId);
}
