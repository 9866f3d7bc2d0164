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

#include <algorithm>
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
  std::lock_guard<std::mutex> lock(lock_);
  const uint64_t id = entry->Id();
  entries_[id] = std::move(entry);
}

void TKvmConnectionList::Remove(uint64_t id) {
  std::shared_ptr<TKvmConnectionEntry> gone;  // destroyed after the lock is released
  std::unique_lock<std::mutex> lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  gone = std::move(it->second);
  entries_.erase(it);
}

std::shared_ptr<TKvmConnectionEntry> TKvmConnectionList::Find(uint64_t id) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

size_t TKvmConnectionList::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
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

  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it == entries_.end() || it->second->State() != TKvmConnectionEntry::TState::Run)
    return SendGone;
  return it->second->Append(frames, bytes);
}

void TKvmConnectionList::Abort(uint64_t connectionId) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it != entries_.end()) it->second->Abort();
}

void TKvmConnectionList::CloseAfterQueued(uint64_t connectionId) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(connectionId);
  if (it != entries_.end()) it->second->CloseAfterQueued();
}

void TKvmConnectionList::AbortAll() {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto& [id, entry] : entries_) entry->Abort();
}

void TKvmConnectionList::Clear() {
  std::unordered_map<uint64_t, std::shared_ptr<TKvmConnectionEntry>> gone;
  std::unique_lock<std::mutex> lock(lock_);
  gone.swap(entries_);
  lock.unlock();
}

// ---- lines a peer can cause at will ---------------------------------------------------------

uint64_t KvmSteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TKvmLimitedLine::TKvmLimitedLine(uint32_t burst, uint64_t periodMs, std::string what)
    : what_(std::move(what)), limiter_(burst, periodMs) {}

bool TKvmLimitedLine::Log(const std::string& line) {
  TKvmLogLimiter::TVerdict v;
  {
    std::lock_guard<std::mutex> lock(lock_);
    v = limiter_.Take(KvmSteadyMs());
  }
  PrintLeftOut(v.LeftOut);
  if (v.Show) KvmLog(line);
  return !v.Show;
}

void TKvmLimitedLine::Flush() {
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(lock_);
    count = limiter_.Flush(KvmSteadyMs());
  }
  PrintLeftOut(count);
}

std::optional<uint64_t> TKvmLimitedLine::FlushDue() const {
  std::lock_guard<std::mutex> lock(lock_);
  return limiter_.FlushDue();
}

void TKvmLimitedLine::PrintLeftOut(uint64_t count) const {
  if (count > 0) KvmLog("[ws] " + std::to_string(count) + " more " + what_ + " not shown");
}

// ---- connections in their handshake ---------------------------------------------------------

void TKvmTransportCore::SetHandshakeBounds(uint64_t descriptorLimit) {
  const size_t total = KvmHandshakeBound(descriptorLimit, settings.MaxHandshakes);
  std::lock_guard<std::mutex> lock(handshakeLock);
  handshakes.SetLimits(total, settings.MaxHandshakesPerAddress);
}

std::vector<std::shared_ptr<TKvmConnectionEntry>> TKvmTransportCore::BeginHandshake(
    const std::shared_ptr<TKvmConnectionEntry>& entry, const std::string& address) {
  std::vector<std::shared_ptr<TKvmConnectionEntry>> dropped;
  std::vector<TKvmHandshakeTable::TDrop> drops;
  size_t total = 0, limit = 0, perAddress = 0;
  {
    std::lock_guard<std::mutex> lock(handshakeLock);
    drops = handshakes.Begin(entry->Id(), address);
    for (const TKvmHandshakeTable::TDrop& d : drops) {
      const auto it = handshaking.find(d.Id);
      if (it == handshaking.end()) continue;
      if (auto e = it->second.lock()) dropped.push_back(std::move(e));  // null: just ended
      handshaking.erase(it);
    }
    handshaking[entry->Id()] = entry;
    total = handshakes.Count();
    limit = handshakes.Limit();
    perAddress = handshakes.PerAddressLimit();
  }
  for (const TKvmHandshakeTable::TDrop& d : drops)
    LogLimited(handshakeDrops, "[ws] Too many connections in their handshake (" +
                                   std::to_string(total) + ", at most " + std::to_string(limit) +
                                   ", " + std::to_string(perAddress) +
                                   " from one address): dropping the oldest from " + d.Address);
  return dropped;
}

void TKvmTransportCore::EndHandshake(uint64_t id) {
  std::lock_guard<std::mutex> lock(handshakeLock);
  handshakes.End(id);
  handshaking.erase(id);
}

size_t TKvmTransportCore::HandshakeCount() const {
  std::lock_guard<std::mutex> lock(handshakeLock);
  return handshakes.Count();
}

size_t TKvmTransportCore::HandshakeLimit() const {
  std::lock_guard<std::mutex> lock(handshakeLock);
  return handshakes.Limit();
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
  // Prints the counts of limited lines left out once their period has ended (listener strand).
  asio::steady_timer logFlush{acceptor.get_executor()};
  bool logFlushWaiting = false;            // listener strand
  std::atomic<bool> logFlushWanted{false};  // a left-out line asked for a flush
  uint16_t port = 0;
  bool stopped = false;  // owner thread only

  void DoAccept();
  void OnReadable(boost::system::error_code ec);
  void StartConnection(tcp::socket socket);
  void AcceptFailed(const boost::system::error_code& ec);
  void WantLogFlush();
  void ArmLogFlush();
  void Run();
};

namespace {

// The most connections accepted on one wake of the listener before it lets others run, also
// at most half the bound of connections in their handshake: those that give way to the
// newcomers close on their own strands, which run before the listener's next wake, so the
// descriptors held at once stay near that bound.
constexpr size_t kAcceptsPerWake = 32;

}  // namespace

void TKvmWebSocketServer::Impl::DoAccept() {
  KvmAwaitConnection(acceptor, wait, [this](boost::system::error_code ec) { OnReadable(ec); });
}

void TKvmWebSocketServer::Impl::OnReadable(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // stopping
  // The descriptor limit may have changed since the last wake.
  core.SetHandshakeBounds(KvmDescriptorLimit());
  const size_t accepts = std::clamp<size_t>(core.HandshakeLimit() / 2, 1, kAcceptsPerWake);
  for (size_t i = 0; !ec && i < accepts; ++i) {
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
  core.LogLimited(core.acceptFailures, "[ws] Accept failed: " + ec.message());
}

void TKvmWebSocketServer::Impl::StartConnection(tcp::socket socket) {
  if (core.connections.Stopping()) return;
  try {
    for (const std::shared_ptr<TKvmConnectionEntry>& e : KvmStartSession(core, std::move(socket)))
      e->Abort();
  } catch (const std::exception& e) {  // out of memory: drop this one, keep listening
    KvmLog(std::string("[ws] Cannot start a connection: ") + e.what());
  }
}

// Any thread: a limited line was left out.
void TKvmWebSocketServer::Impl::WantLogFlush() {
  if (logFlushWanted.exchange(true)) return;
  asio::post(acceptor.get_executor(), [this] { ArmLogFlush(); });
}

// Listener strand: waits for the earliest period with lines left out to end, prints their
// counts, and goes on while there are more.
void TKvmWebSocketServer::Impl::ArmLogFlush() {
  logFlushWanted.store(false);
  if (logFlushWaiting || !acceptor.is_open()) return;
  std::optional<uint64_t> due;
  for (const TKvmLimitedLine* kind : {&core.acceptFailures, &core.handshakeDrops, &core.pendingErrors})
    if (const std::optional<uint64_t> d = kind->FlushDue()) due = due ? std::min(*due, *d) : *d;
  if (!due) return;
  logFlushWaiting = true;
  logFlush.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(*due)));
  logFlush.async_wait([this](boost::system::error_code e) {
    logFlushWaiting = false;
    if (e) return;
    core.acceptFailures.Flush();
    core.handshakeDrops.Flush();
    core.pendingErrors.Flush();
    ArmLogFlush();
  });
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
  core.leftOut = [d = impl_.get()] { d->WantLogFlush(); };
  core.SetHandshakeBounds(KvmDescriptorLimit());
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
    d.logFlush.cancel();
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
