// The datagram half of the v1 client template: one UDP socket with its remote endpoint, an
// optional host to resolve, a send queue, a receive buffer filled one datagram at a time or in
// batches of records, and a one-second tick for idleness, heartbeats and the time-outs. What a
// datagram means is the derived class's (packer, packer_heart_beat, the unpackers).
//
// `Base` is the v1 object base with the life cycle: it provides `status_type` (uninitialized,
// connecting, success, send_ready, close), `running()`, `status()`, `process_net_status`,
// `stop(msg, ec, ret, call_by_outside)`, `io()` (the I/O context) and shared_from_this, and
// calls start_in_loop / stop_in_loop on the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <string>

#include "v1/common/buffer.h"

namespace wz_p2p_v1 {

// Control goes from start_in_loop through open_socket to start_session_udp, which re-arms itself
// after each event; the send queue and the tick run beside it on the same thread. Base must be
// held by a shared_ptr, since the handlers take shared ownership. Only udp_bind_first and
// force_close_socket move themselves onto the I/O thread.
template <class Base>
class udp_client : public Base {
 public:
  using udp = boost::asio::ip::udp;
  using status_type = typename Base::status_type;
  // Stands in for a byte count where no transfer took place: at the first entry, on readiness and
  // when a send is kicked off.
  static constexpr size_t kAllOnes = std::numeric_limits<size_t>::max();
  // The sum of the record's fixed fields: 8 zero bytes, 4 for the address size, 28 for the address
  // and 4 for the length.
  static constexpr size_t kRecordHead = 44;
  // Caps that keep a flood or a stalled path from growing memory without bound.
  static constexpr size_t kSendQueueCap = 8u << 20;
  // Bounds the unread bytes plus the next growth step, so a derived class that leaves data unread
  // ends in a stop.
  static constexpr size_t kReceiveCap = 8u << 20;

  // Names what the next call of start_session_udp stands for. The value is set when the operation
  // is armed, and ended makes later completions do nothing.
  enum class receive_state { first_entry, wait_readable, wait_datagram, ended };

  // The base is constructed before the members, so io() can already supply the context for the
  // resolver, the socket and the timer.
  template <class... A>
  explicit udp_client(A&&... a)
      : Base(std::forward<A>(a)...), resolver_(this->io()), socket_(this->io()), timer_(this->io()) {}

  // The derived class sets these before the start.
  udp::endpoint remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
  // Looked up only when remote_endpoint_ has no port. Its text also switches on broadcast, so it
  // matters even with a preset endpoint.
  std::string host_;
  int32_t port_ = 0;
  uint16_t local_port_ = 0;
  uint16_t peer_port_ = 0;
  // Chooses the unpacker as well: false hands each datagram to the variant with a source endpoint,
  // true hands a run of records to unpacker_buffers. It has to stay fixed once receiving has
  // begun.
  bool batch_receive_ = false;
  udp::endpoint local_endpoint_{boost::asio::ip::address_v4::any(), 0};
  // Overwritten by each receive; after an error it helps to tell whose traffic failed.
  udp::endpoint source_endpoint_{boost::asio::ip::address_v4::any(), 0};
  // Milliseconds, like the next two, and compared on the one-second tick. The connect limit
  // applies until the status is success or send_ready, the receive limit from then on.
  uint32_t connect_timeout_ = 15000;
  // Zero turns heartbeats off; other values should be multiples of 1000, the step of the tick.
  uint32_t heartbeat_interval_ = 10000;
  uint32_t recv_timeout_ = 25000;
  // Below this much free space the buffer grows by recv_growth_ before the next read.
  uint32_t recv_low_mark_ = 32768;
  uint32_t recv_growth_ = 131072;

  void start_in_loop() override {
    idle_ms_ = 0;
    // Started ahead of the lookup so that the connect time-out covers a resolver that gives no
    // answer.
    arm_tick();
    if (remote_endpoint_.port() != 0 || host_.empty()) {
      open_socket();
      return;
    }
    auto self = self_ptr();
    resolver_.async_resolve(host_, std::to_string(port_),
                            [self](const boost::system::error_code& ec, udp::resolver::results_type r) {
                              self->on_resolve(ec, r);
                            });
  }

  void stop_in_loop() override {
    boost::system::error_code ec;
    if (socket_.is_open()) {
      // Must precede the close: handlers woken by it test this flag before they touch the socket.
      usable_ = false;
      socket_.shutdown(udp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (tick_pending_) timer_.cancel();
    // Ends a pending lookup, whose handler would otherwise keep the object alive until it
    // completed.
    resolver_.cancel();
  }

  // Queues one datagram (I/O thread). Dropped unless running, connected and non-empty.
  void send_in_loop(buffer&& b) {
    if (!this->running()) return;
    const auto s = this->status();
    if ((s != status_type::success && s != status_type::send_ready) || b.readable_bytes() == 0) return;
    // Example: with 8388000 bytes queued, a datagram of 608 still fits and one of 609 is dropped.
    // The caller is not told.
    if (queued_bytes_ + b.readable_bytes() > kSendQueueCap) return;  // the datagram path may lose it
    queued_bytes_ += b.readable_bytes();
    send_buf_.push_back(std::move(b));
    // Starts the chain only when it is idle; a running one picks the datagram up from its
    // completion handler.
    if (!sending_) handle_send({}, kAllOnes);
  }

  // Binds before the start; 0 on failure or when already bound.
  uint16_t udp_bind_first(uint16_t port) {
    auto fn = [this, port]() -> uint16_t {
      if (bound_) return 0;
      boost::system::error_code ec;
      // Written into local_endpoint_ itself, so the chosen port remains there even when the bind
      // fails.
      local_endpoint_.port(port);
      socket_.open(local_endpoint_.protocol(), ec);
      if (ec) return 0;
      socket_.bind(local_endpoint_, ec);
      if (ec) {
        // Leaves the socket closed, so that open_socket can open it again later.
        socket_.close(ec);
        return 0;
      }
      bound_ = true;
      local_port_ = socket_.local_endpoint(ec).port();
      return local_port_;
    };
    return on_io(fn);
  }

  // Shuts and closes the socket; returns the local port (and forgets it).
  uint16_t force_close_socket() {
    on_io([this] {
      if (socket_.is_open()) {
        // Marks the socket as gone for handlers still to come; if the client is running, the next
        // of them stops it.
        usable_ = false;
        boost::system::error_code ec;
        socket_.shutdown(udp::socket::shutdown_both, ec);
        socket_.close(ec);
      }
      return 0;
    });
    const uint16_t p = local_port_;
    // A second call therefore returns 0.
    local_port_ = 0;
    return p;
  }

  receive_state recv_state() const { return state_; }
  buffer& receive_buffer() { return recv_buf_; }
  bool bound() const { return bound_; }
  uint32_t idle_ms() const { return idle_ms_; }
  uint32_t tick_ms() const { return tick_ms_; }
  udp::socket& socket() { return socket_; }

 protected:
  virtual int packer(buffer& b) = 0;
  virtual int packer_heart_beat(buffer& b) = 0;
  // These defaults reject everything: -1 makes the caller stop the client, so the variant matching
  // batch_receive_ must be overridden.
  virtual int unpacker(buffer&, bool&) { return -1; }
  virtual int unpacker(buffer&, bool&, const udp::endpoint&) { return -1; }
  virtual int unpacker_buffers(buffer&, bool&) { return -1; }

  void start_session(const boost::system::error_code& ec, size_t n) { start_session_udp(ec, n); }

  void start_session_udp(const boost::system::error_code& ec, size_t n) {
    if (!this->running()) return;
    if (ec || !usable_) {
      // An error counts against this session only if the last sender was the remote itself, or if
      // the socket is closed. Otherwise the receive is armed again and the session goes on.
      if (!usable_ || same_endpoint(source_endpoint_, remote_endpoint_)) {
        this->stop("<start_session> err", ec, 0, false);
        return;
      }
      // A failure that concerns another sender (an ICMP answer to an earlier datagram).
      if (batch_receive_)
        wait_readable();
      else
        receive_one(false);
      return;
    }
    switch (state_) {
      case receive_state::first_entry: {
        // Comes before packer because send_in_loop accepts data only in a connected status. A
        // non-zero result ends the receive side here without a call to stop.
        if (this->process_net_status(status_type::success) != 0) {
          state_ = receive_state::ended;
          return;
        }
        buffer b;
        if (packer(b) != 0) {
          this->stop("buffer <packer> err", {}, 0, false);
          state_ = receive_state::ended;
          return;
        }
        if (b.readable_bytes() != 0) send_in_loop(std::move(b));
        break;
      }
      case receive_state::wait_datagram: {
        // The bytes are already in the buffer; this only makes them readable. The buffer is not
        // cleared here, so what the unpacker leaves stays in front of the next datagram.
        recv_buf_.update_write_index(n);
        bool activity = false;
        const int r = unpacker(recv_buf_, activity, source_endpoint_);
        if (r != 0) {
          this->stop("<unpacker> err", {}, r, false);
          state_ = receive_state::ended;
          return;
        }
        if (activity) idle_ms_ = 0;
        break;
      }
      case receive_state::wait_readable: {
        // False means that ensure_room has already stopped the client.
        if (!drain()) return;
        // Readiness can turn out to carry no data; the unpacker is then skipped and the wait armed
        // again.
        if (recv_buf_.readable_bytes() != 0) {
          bool activity = false;
          const int r = unpacker_buffers(recv_buf_, activity);
          if (r != 0) {
            this->stop("<unpacker> err", {}, r, false);
            state_ = receive_state::ended;
            return;
          }
          if (activity) idle_ms_ = 0;
        }
        break;
      }
      case receive_state::ended:
        return;
    }
    // An unpacker may stop the client and still return 0, so the state is asked again before
    // arming.
    if (!this->running()) return;
    arm_receive();
  }

  void handle_send(const boost::system::error_code& ec, size_t n) {
    sending_ = false;
    if (!this->running()) return;
    if (ec || !usable_) {
      this->stop("<handle_send> err", ec, 0, false);
      return;
    }
    if (send_buf_.empty()) return;
    // A real count means the front datagram is done: its size leaves the total and only then is it
    // removed. On a kick-off the front has not been sent and must stay.
    if (n != kAllOnes) {
      queued_bytes_ -= send_buf_.front().readable_bytes();
      send_buf_.pop_front();
      if (send_buf_.empty()) return;
    }
    buffer& front = send_buf_.front();
    udp::endpoint to;
    // Lets one socket answer several peers: the datagram's own endpoint comes first, the common
    // remote second.
    if (front.endpoint.port() != 0)
      to = front.endpoint;
    else if (remote_endpoint_.port() != 0)
      to = remote_endpoint_;
    else {
      this->stop("udp send addr empty", {}, 0, false);
      return;
    }
    sending_ = true;
    auto self = self_ptr();
    socket_.async_send_to(boost::asio::buffer(front.peek(), front.readable_bytes()), to,
                          [self](const boost::system::error_code& e, size_t m) { self->handle_send(e, m); });
  }

  void handle_timer(const boost::system::error_code& ec) {
    tick_pending_ = false;
    if (!this->running()) return;
    if (ec || !usable_) {
      this->stop("<handle_timer> err", ec, 0, false);
      return;
    }
    // Silence and total time are counted apart: activity resets idle_ms_, while tick_ms_ runs on
    // so that the heartbeat rhythm is not shifted by incoming data.
    idle_ms_ += 1000;
    tick_ms_ += 1000;
    const auto s = this->status();
    if (s == status_type::success || s == status_type::send_ready) {
      if (idle_ms_ > recv_timeout_) {
        this->stop("recv_time_out", {}, 0, false);
        return;
      }
      // With the default of 10000 a heartbeat is due on every tenth tick. A packer that leaves the
      // buffer empty skips that beat without an error.
      if (heartbeat_interval_ != 0 && tick_ms_ % heartbeat_interval_ == 0) {
        buffer b;
        if (packer_heart_beat(b) != 0) {
          this->stop("packer_heart_beat error", {}, 0, false);
          return;
        }
        if (b.readable_bytes() != 0) send_in_loop(std::move(b));
      }
    } else if (idle_ms_ > connect_timeout_) {
      this->stop("conn_time_out", {}, 0, false);
      return;
    }
    // Reached only when no check above has stopped the client, so the tick ends with it.
    arm_tick();
  }

 private:
  std::shared_ptr<udp_client> self_ptr() {
    return std::static_pointer_cast<udp_client>(this->shared_from_this());
  }

  // Runs fn on the I/O thread and returns its result. On that thread it is called directly, since
  // waiting there for a posted task would block the thread that has to run it. From elsewhere the
  // caller blocks, so the context must be running.
  template <class F>
  auto on_io(F fn) -> decltype(fn()) {
    if (this->io().get_executor().running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    boost::asio::post(this->io(), [&task] { task(); });
    return fut.get();
  }

  // IPv6 scope ids count too, because the same link-local address can exist on several interfaces.
  static bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a.address().is_v6() && b.address().is_v6())
      return a.address().to_v6() == b.address().to_v6() && a.address().to_v6().scope_id() == b.address().to_v6().scope_id() &&
             a.port() == b.port();
    return a == b;
  }

  void arm_tick() {
    tick_pending_ = true;
    timer_.expires_after(std::chrono::milliseconds(1000));
    auto self = self_ptr();
    timer_.async_wait([self](const boost::system::error_code& ec) { self->handle_timer(ec); });
  }

  void on_resolve(const boost::system::error_code& ec, const udp::resolver::results_type& r) {
    // Gives the connect phase its full time-out, however long the lookup took.
    idle_ms_ = 0;
    if (!this->running()) return;
    if (ec || r.empty() || !usable_) {
      this->stop("<async_resolve> err", ec, 0, false);
      return;
    }
    // Only the first result is used; further addresses are not tried.
    remote_endpoint_ = r.begin()->endpoint();
    open_socket();
  }

  void open_socket() {
    boost::system::error_code ec;
    // After udp_bind_first the open and the bind are skipped, and the options below apply to that
    // existing socket.
    if (!bound_) {
      socket_.open(remote_endpoint_.address().is_v4() ? udp::v4() : udp::v6(), ec);
      if (ec) return this->stop("open error", ec, 0, false);
      socket_.bind(local_endpoint_, ec);
      if (ec) return this->stop("bind error", ec, 0, false);
      bound_ = true;
      local_port_ = socket_.local_endpoint(ec).port();
    }
    if (host_ == "255.255.255.255") {
      socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
      if (ec) return this->stop("set broadcast error", ec, 0, false);
    } else if (remote_endpoint_.address().is_v4() && remote_endpoint_.address().to_v4().is_multicast()) {
      // The local address names the interface for the IPv4 join, and an IPv6 address cannot do
      // that.
      if (!local_endpoint_.address().is_v4()) return this->stop("join_group error", {}, 0, false);
      const auto group = remote_endpoint_.address().to_v4();
      const auto local = local_endpoint_.address().to_v4();
      socket_.set_option(boost::asio::ip::multicast::join_group(group, local), ec);
      if (ec) return this->stop("join_group error", ec, 0, false);
      socket_.set_option(boost::asio::ip::multicast::outbound_interface(local), ec);
      if (ec) return this->stop("outbound_interface error", ec, 0, false);
      socket_.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
      if (ec) return this->stop("enable_loopback error", ec, 0, false);
    }
    start_session_udp({}, kAllOnes);
  }

  // Room for at least the low mark, within the cap; false after stopping.
  bool ensure_room() {
    if (recv_buf_.writeable_bytes() >= recv_low_mark_) return true;
    // Growth is refused once the unread bytes plus 131072 would pass 8388608, by default that is
    // above 8257536 unread bytes.
    if (recv_buf_.readable_bytes() + recv_growth_ > kReceiveCap ||
        recv_buf_.ensure_writable_bytes(recv_growth_) != 0) {
      this->stop("buffer <resize> err", {}, 0, false);
      state_ = receive_state::ended;
      return false;
    }
    return true;
  }

  void arm_receive() {
    if (batch_receive_) {
      if (!nonblocking_) {
        boost::system::error_code ec;
        // The reads in drain are synchronous; without this the one after the last datagram would
        // block the I/O thread.
        socket_.non_blocking(true, ec);
        nonblocking_ = true;
      }
      wait_readable();
      return;
    }
    if (!ensure_room()) return;
    receive_one(true);
  }

  void wait_readable() {
    state_ = receive_state::wait_readable;
    auto self = self_ptr();
    // Waits without reading, so no buffer is tied to the operation; the data is fetched later by
    // drain.
    socket_.async_wait(udp::socket::wait_read,
                       [self](const boost::system::error_code& ec) { self->start_session(ec, kAllOnes); });
  }

  void receive_one(bool set_state) {
    if (set_state) state_ = receive_state::wait_datagram;
    auto self = self_ptr();
    // Buffer and source endpoint belong to the operation until its handler runs. Room was made in
    // arm_receive, and a retry after an error reuses the same free space.
    socket_.async_receive_from(boost::asio::buffer(recv_buf_.begin_write(), recv_buf_.writeable_bytes()),
                               source_endpoint_,
                               [self](const boost::system::error_code& ec, size_t n) { self->start_session(ec, n); });
  }

  // Reads every pending datagram as a record behind its 44-byte head; false after stopping.
  bool drain() {
    for (;;) {
      if (!ensure_room()) return false;
      if (recv_buf_.writeable_bytes() <= kRecordHead) break;
      uint8_t* rec = recv_buf_.begin_write();
      boost::system::error_code ec;
      // The payload goes directly behind the space for the head, which is filled in afterwards, so
      // the datagram is not copied. One of 100 bytes makes a record of 144.
      const size_t n = socket_.receive_from(
          boost::asio::buffer(rec + kRecordHead, recv_buf_.writeable_bytes() - kRecordHead), source_endpoint_, 0, ec);
      if (ec || n == 0) break;
      std::memset(rec, 0, kRecordHead);
      const uint32_t addr_size = 28;
      std::memcpy(rec + 8, &addr_size, 4);
      std::memcpy(rec + 12, source_endpoint_.data(), std::min<size_t>(source_endpoint_.size(), 28));
      const uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(rec + 40, &len, 4);
      recv_buf_.update_write_index(kRecordHead + n);
      // A stalled reader never lets one readiness event grow the buffer past its cap.
      if (recv_buf_.readable_bytes() >= kReceiveCap / 2) break;
    }
    return true;
  }

  udp::resolver resolver_;
  udp::socket socket_;
  receive_state state_ = receive_state::first_entry;
  boost::asio::steady_timer timer_;
  // True while a timer wait is outstanding; stop_in_loop cancels only then.
  bool tick_pending_ = false;
  uint32_t idle_ms_ = 0;
  uint32_t tick_ms_ = 0;
  // Goes from true to false once and is never set back, so a client whose socket was closed cannot
  // be reused.
  bool usable_ = true;
  bool nonblocking_ = false;
  bool bound_ = false;
  // True while a send is in flight. It keeps a second one from starting, which preserves the order
  // of the queue.
  bool sending_ = false;
  buffer_queue send_buf_;
  // The readable bytes of all datagrams in send_buf_, including the one in flight. It must change
  // together with the queue, or the cap check drifts.
  size_t queued_bytes_ = 0;
  buffer recv_buf_;
};

}  // namespace wz_p2p_v1
