// kvm_transport_gate: the stream layer between Beast's WebSocket stream and the network
// stream (TCP, or TLS over TCP) of one connection. Private to kvm_transport_session.cpp.
//
// The connection's writer sends its data frames itself, many in one gathered write, straight
// to the network stream under this layer. Beast still writes a few things of its own: the
// 101 answer, pongs, keep-alive pings and the close frame. Were those to reach the network
// while a gathered write is in flight, the two would interleave on the wire. So the gate
// takes Beast's writes in, copies them (they are small) and completes them at once; the
// writer sends them next, between two batches. Beast's teardown (which shuts the socket down
// after a close frame) waits until the writer has sent everything the gate holds.
//
// What the gate holds is bounded (KvmMaxControlBytes): a peer that sends pings and reads
// nothing would otherwise make it keep every pong. A write that would go over the bound
// fails, and the gate reports the overflow once; the session then ends the connection.
//
// Reads pass straight through. Everything here runs on the connection's strand.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <string>
#include <utility>

#include "kvm_transport.h"

template <class Next>
class TKvmWriteGate {
 public:
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit TKvmWriteGate(Args&&... args)
      : next_(std::forward<Args>(args)...), idle_(next_.get_executor()) {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Called whenever Beast hands over bytes: the writer should run.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Called once, from within a Beast write, when the gate would go over its bound.
  void SetOverflow(std::function<void()> overflow) { overflow_ = std::move(overflow); }

  // From now on every Beast write is one whole WebSocket frame (set once the upgrade is
  // answered); the gate watches them for the close frame.
  void StartFrames() { frames_ = true; }
  bool FramesStarted() const { return frames_; }
  // Beast has written a close frame: no data frame may follow it on the wire.
  bool CloseSent() const { return closeSent_; }

  // Moves Beast's bytes not yet sent into `out` (emptied first). False when there are none.
  bool TakeControl(std::string& out) {
    out.clear();
    out.swap(control_);
    return !out.empty();
  }
  // The writer marks its gathered write in flight, and done.
  void BeginWrite() { writing_ = true; }
  void EndWrite() {
    writing_ = false;
    idle_.cancel();  // a waiting teardown looks again
  }
  // The connection is ending: Beast's writes fail from now on, a waiting teardown gives up.
  void Close() {
    closed_ = true;
    idle_.cancel();
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Beast's writes: taken whole, completed at once (never from within this call).
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          error_code ec;
          std::size_t n = 0;
          bool overflow = false;
          if (closed_ || overflowed_) {
            ec = boost::asio::error::operation_aborted;
          } else if (control_.size() + boost::asio::buffer_size(b) > KvmMaxControlBytes) {
            ec = boost::asio::error::no_buffer_space;
            overflowed_ = overflow = true;
          } else {
            n = Keep(b);
          }
          boost::asio::post(get_executor(),
                            boost::beast::bind_front_handler(std::move(h), ec, n));
          if (overflow && overflow_) overflow_();
          if (n > 0 && wake_) wake_();
        },
        handler, buffers);
  }

  // Calls `handler(ec)` once nothing Beast wrote waits and no write is in flight; with
  // operation_aborted if the connection ends first.
  template <class Handler>
  void AwaitIdle(Handler&& handler) {
    if (closed_ || (!writing_ && control_.empty())) {
      const error_code ec = closed_ ? boost::asio::error::operation_aborted : error_code{};
      boost::asio::post(get_executor(),
                        boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
      return;
    }
    idle_.async_wait([this, h = std::forward<Handler>(handler)](error_code) mutable {
      AwaitIdle(std::move(h));
    });
  }

 private:
  template <class Buffers>
  std::size_t Keep(const Buffers& buffers) {
    const std::size_t start = control_.size();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      control_.append(static_cast<const char*>(b.data()), b.size());
    }
    // The opcode of the frame: 8 is close.
    if (frames_ && control_.size() > start && (control_[start] & 0x0f) == 8) closeSent_ = true;
    return control_.size() - start;
  }

  Next next_;
  boost::asio::steady_timer idle_;  // never expires: cancelled to wake AwaitIdle
  std::function<void()> wake_;
  std::function<void()> overflow_;
  std::string control_;  // Beast's bytes, not yet handed to the writer; KvmMaxControlBytes
  bool frames_ = false;
  bool closeSent_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool overflowed_ = false;
};

// Beast tears the connection down through the gate: after what the gate holds is sent.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TKvmWriteGate<Next>& gate, Handler&& handler) {
  gate.AwaitIdle([role, &gate, h = std::forward<Handler>(handler)](
                     boost::system::error_code ec) mutable {
    if (ec) return std::move(h)(ec);
    using boost::beast::websocket::async_teardown;
    async_teardown(role, gate.next_layer(), std::move(h));
  });
}
