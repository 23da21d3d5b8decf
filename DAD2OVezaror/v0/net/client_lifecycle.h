// The lifecycle that the v0 socket bases (tcp_client, udp_client) share, written once over the
// socket each names D: the calls from other threads (posted to the I/O thread, the client kept
// alive until they ran there; stop_sync waits for its stop), the send queue with one write in
// flight, the connect deadline and the reconnect wait, the one-unit tick with its read-idle and
// heart-beat counts, the session's opening steps, and the two-half stop that reports net_closed
// once everything in flight has come back.
//
// D derives from this and from std::enable_shared_from_this<D>, names it a friend, and gives:
// kName (labels the timer waits in the slow-call log), prefix(), resolver_, socket_, resolve(),
// accept_session(), prepare_run(), handle_send(), tick_first() and tick_after_read() (its own
// counts, false once they closed the client), release_in_loop() (what the first half of a stop
// lets go of) and clear_own() (what a finished run resets beyond the shared state).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <queue>
#include <string>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/net/connect_status.h"
#include "v0/net/stop_waiter.h"

namespace wz_p2p {

template <class D>
class client_lifecycle : public base_client {
 public:
  void start() override {
    P2P_LOG0(tag::v0, info, "{} <start>", derived().prefix());
    auto self = shared();
    boost::asio::post(io_service_.context(),
                      [self] { bracketed("start", self.get(), [&] { self->start_in_loop(); }); });
  }

  void stop() override {
    P2P_LOG0(tag::v0, info, "{} <stop> begin, force_closed_by_server:{}", derived().prefix(), force_closed_by_server_);
    stopped_ = true;
    stop_requested_ = true;
    auto self = shared();
    boost::asio::post(io_service_.context(),
                      [self] { bracketed("stop", self.get(), [&] { self->stop_in_loop("call <stop>"); }); });
  }

  void stop_sync() override {
    P2P_LOG0(tag::v0, info, "{} <stop_sync> begin", derived().prefix());
    stopped_ = true;
    stop_requested_ = true;
    auto self = shared();
    post_stop_and_wait(io_service_.context(), stop_waiters_, this,
                       [self] { self->stop_in_loop("call <stop_sync>"); });
    P2P_LOG0(tag::v0, info, "{} <stop_sync> end", derived().prefix());
  }

  void safe_call_stop(std::string&& reason) {
    auto self = shared();
    boost::asio::post(io_service_.context(), [self, reason = std::move(reason)] {
      bracketed("safe_call_stop", self.get(), [&] {
        if (!self->stopped_) self->stop_in_loop(reason.c_str());
      });
    });
  }

  [[nodiscard]] int send_from_outside(const void* data, size_t length) {
    if (stopped_ || !socket_open_) return -1;
    buffer b;
    if (int r = b.append(data, length); r != 0) {
      P2P_LOG0(tag::v0, err, "{} <send_from_outsize> call buf.append err", derived().prefix());
      return r;
    }
    return send_from_outside(std::move(b));
  }

  [[nodiscard]] int send_from_outside(buffer&& b) {
    if (stopped_ || !socket_open_) return -1;
    auto self = shared();
    auto held = std::make_shared<buffer>(std::move(b));
    boost::asio::post(io_service_.context(), [self, held] {
      bracketed("send_from_outside", self.get(), [&] { self->send_in_loop(*held); });
    });
    return 0;
  }

  int status() const { return status_; }

  void set_ip_and_port(const std::string& host, int port) {
    host_ = host;
    port_ = port;
  }
  // The peer's endpoint, taken as it is when no host is set.
  template <class Endpoint>
  void set_ip_and_port(const Endpoint& ep) {
    derived().endpoint_ = ep;
  }
  // Length of one tick (1 s by default): every time-out is counted in ticks.
  void set_time_unit(std::chrono::milliseconds unit) { unit_ = unit; }

 protected:
  explicit client_lifecycle(io_service& service)
      : io_service_(service), async_timer_(service.context()), read_write_timer_(service.context()) {}

  io_service& service() { return io_service_; }

  virtual int packer(buffer& b) = 0;
  virtual int packer_heart_beat(buffer& b) = 0;
  virtual int handle_connect_status(connect_status s) = 0;
  virtual void sub_clear_all() = 0;

  // I/O thread only from here on.

  // Queues for sending; starts the queue when no write is in flight.
  void send_in_loop(buffer& b) {
    send_buffer_.push_back(std::move(b));
    if (!writing_) derived().handle_send({}, kMarker);
  }

  void send_in_loop_queue(std::queue<buffer>&& q) {
    while (!q.empty()) {
      send_buffer_.push_back(std::move(q.front()));
      q.pop();
    }
    if (!writing_) derived().handle_send({}, kMarker);
  }

  // Reports a new status to the subclass; one that refuses it stops the client (non-zero back).
  int process_connect_status(connect_status s) {
    status_ = s;
    if (s == last_status_) return 0;
    last_status_ = s;
    const int r = handle_connect_status(s);
    if (r != 0) stop_in_loop("stop by <handle_connect_status>");
    return r;
  }

  // The first half closes the socket and cancels the timers; the second, once every operation in
  // flight has come back, reports net_closed once, resets the run, wakes every waiting stop_sync and,
  // for a client that reconnects by itself, arms the reconnect wait.
  void stop_in_loop(const char* reason) {
    if (reason) P2P_LOG0(tag::v0, info, "{} <stop_in_loop>, message:{}", derived().prefix(), reason);
    stopped_ = true;
    status_ = net_closed;
    boost::system::error_code ignored;
    derived().resolver_.cancel();
    auto& socket = derived().socket_;
    if (socket.is_open()) {
      socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
      socket.close(ignored);
    }
    socket_open_ = false;
    if (async_timer_pending_) async_timer_.cancel();
    if (read_write_timer_pending_) read_write_timer_.cancel();
    derived().release_in_loop();
    if (connecting_ || reading_ || writing_ || async_timer_pending_ || read_write_timer_pending_) return;
    if (!close_reported_) {
      close_reported_ = true;
      process_connect_status(net_closed);
    }
    stopped_ = false;
    unanswered_heart_beats_ = 0;
    status_ = net_uninitialized;
    last_status_ = net_uninitialized;
    read_idle_seconds_ = heart_beat_seconds_ = 0;
    recv_buffer_.reset();
    (void)recv_buffer_.ensure_writable(131072);
    derived().clear_own();
    sub_clear_all();
    stopped_in_loop();
  }

  // Logs the failure, reports its status and stops.
  void handle_error(const boost::system::error_code& ec, const char* message, connect_status s) {
    P2P_LOG0(tag::v0, err, "{} message:{}<--->{}<--->{}<--->{}", derived().prefix(), ec.value(),
             message ? message : "null", connect_status_name(s), ec ? ec.message() : std::string("null"));
    process_connect_status(s);
    stop_in_loop("handle_error");
  }

  // A run begins: the start deadline is armed, then the client resolves, or the accepted
  // connection opens its session.
  void start_in_loop() {
    close_reported_ = false;
    derived().prepare_run();
    arm_deadline(start_timeout_);
    wait_async_timer();
    if (is_client_)
      derived().resolve();
    else
      derived().accept_session();
  }

  // The connect/start deadline, ticks from now (0: none).
  void arm_deadline(int ticks) {
    if (ticks != 0)
      async_timer_.expires_after(unit_ * ticks);
    else
      async_timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // The common head of every read completion (bytes == kMarker: the session opens and the
  // connect deadline ends); false when the read failed and the client stops.
  bool read_completed(const boost::system::error_code& ec, size_t bytes, connect_status s) {
    if (bytes == kMarker) {
      connecting_ = false;
      arm_deadline(0);
    }
    reading_ = false;
    read_idle_seconds_ = 0;
    if (!ec) return true;
    handle_error(ec, "start session error", s);
    return false;
  }

  // The session opens: net_connected, the client's first message, the tick. false when the
  // packer failed (finish marks the session over before the stop).
  template <class F>
  bool open_session(F&& finish) {
    process_connect_status(net_connected);
    if (is_client_ && !stopped_) {
      buffer b;
      if (packer(b) != 0) {
        finish();
        handle_error({}, "packer error", net_packer_err);
        return false;
      }
      if (b.readable_bytes() > 0) send_in_loop(b);
    }
    arm_tick();
    P2P_LOG0(tag::v0, info, "{} begin while, stopped:{}, socket_open:{}", derived().prefix(), stopped_.load(),
             derived().socket_.is_open());
    return true;
  }

  // Before the next read: false when the run ended, or the receive buffer could not grow (the
  // client stops); finish marks the session over either way.
  template <class F>
  bool may_read_on(F&& finish) {
    if (stopped_ || !derived().socket_.is_open()) {
      P2P_LOG0(tag::v0, info, "{} end while, stopped:{}, socket_open:{}", derived().prefix(), stopped_.load(),
               derived().socket_.is_open());
      finish();
      return false;
    }
    return recv_room(finish);
  }

  // At least 64 KiB free in the receive buffer; finish and stop when it could not grow.
  template <class F>
  bool recv_room(F&& finish) {
    if (recv_buffer_.writeable_bytes() >= 65536 || recv_buffer_.ensure_writable(131072) == 0) return true;
    finish();
    handle_error({}, "resize recv buffer error", net_resize_recv_buf_err);
    return false;
  }

  // handle_send's byte count for "nothing was written, start the queue".
  static constexpr size_t kMarker = static_cast<size_t>(-1);

  bool is_client_ = true;
  bool reconnect_ = false;
  bool heart_beat_enabled_ = false;
  bool no_read_timeout_ = false;
  bool force_closed_by_server_ = false;
  int start_timeout_ = 5;
  int reconnect_interval_ = 5;
  int read_timeout_ = 15;
  int heart_beat_interval_ = 15;

  io_service& io_service_;
  boost::asio::steady_timer async_timer_;
  boost::asio::steady_timer read_write_timer_;
  std::chrono::milliseconds unit_{1000};
  unsigned read_idle_seconds_ = 0;
  unsigned heart_beat_seconds_ = 0;
  std::string host_;
  int port_ = 0;
  int last_status_ = 0;
  std::atomic<int> status_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> socket_open_{false};
  int unanswered_heart_beats_ = 0;
  bool connecting_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool async_timer_pending_ = false;
  bool read_write_timer_pending_ = false;
  bool reconnect_wait_ = false;
  bool close_reported_ = false;
  std::deque<buffer> send_buffer_;
  buffer recv_buffer_;
  stop_waiters stop_waiters_;

 private:
  D& derived() { return static_cast<D&>(*this); }
  const D& derived() const { return static_cast<const D&>(*this); }
  std::shared_ptr<D> shared() { return derived().shared_from_this(); }

  // The end of a stop once nothing is in flight.
  void stopped_in_loop() {
    P2P_LOG0(tag::v0, info, "{} <stop_in_loop>", derived().prefix());
    if (!stop_waiters_.signal_all() && stop_requested_)
      P2P_LOG0(tag::v0, info, "{} <stop_async> end", derived().prefix());
    if (reconnect_ && !stop_requested_) {
      reconnect_wait_ = true;
      async_timer_.expires_after(unit_ * reconnect_interval_);
      wait_async_timer();
    }
  }

  // Waits on the connect/reconnect timer.
  void wait_async_timer() {
    async_timer_pending_ = true;
    auto self = shared();
    async_timer_.async_wait([self](const boost::system::error_code&) {
      bracketed(D::kAsyncTimerName, self.get(), [&] {
        if (self->reconnect_wait_)
          self->handle_reconnect();
        else
          self->handle_async_timer();
      });
    });
  }

  // The connect deadline: waits again when woken early, else fails the client.
  void handle_async_timer() {
    async_timer_pending_ = false;
    if (stopped_) return stop_in_loop("<handle_async_timer> stopped");
    if (std::chrono::steady_clock::now() < async_timer_.expiry()) return wait_async_timer();
    handle_error({}, "handle_async_timer time_out", net_async_timer_timeout_err);
  }

  // The reconnect wait ended: starts anew unless stopped or woken early.
  void handle_reconnect() {
    async_timer_pending_ = false;
    reconnect_wait_ = false;
    if (stopped_ || stop_requested_) return handle_error({}, "<handle_reconnect> stopped", net_closed);
    if (std::chrono::steady_clock::now() >= async_timer_.expiry()) {
      P2P_LOG0(tag::v0, info, "{} <handle_reconnect>", derived().prefix());
      return start_in_loop();
    }
    handle_error({}, "handle_reconnect canceled", net_closed);
  }

  // Arms the next one-unit tick of the read/write timer.
  void arm_tick() {
    read_write_timer_.expires_after(unit_);
    read_write_timer_pending_ = true;
    auto self = shared();
    read_write_timer_.async_wait([self](const boost::system::error_code&) {
      bracketed(D::kTickName, self.get(), [&] { self->handle_read_write_timer(); });
    });
  }

  void handle_read_write_timer() {
    read_write_timer_pending_ = false;
    // A stop under way reports the close once, when its last operation has ended.
    if (stopped_) return stop_in_loop("<handle_read_write_timer> stopped");
    if (std::chrono::steady_clock::now() >= read_write_timer_.expiry()) {
      if (reading_) ++read_idle_seconds_;
      if (heart_beat_enabled_) ++heart_beat_seconds_;
      if (!derived().tick_first()) return;
      if (!tick_read_idle()) return;
      if (!derived().tick_after_read()) return;
      if (!tick_heart_beat()) return;
    }
    arm_tick();
  }

  // One tick of the read-idle count: false once the read timeout closed the client.
  bool tick_read_idle() {
    if (read_idle_seconds_ <= static_cast<unsigned>(read_timeout_)) return true;
    read_idle_seconds_ = 0;
    if (reading_ && heart_beat_enabled_ && unanswered_heart_beats_ <= 2) {
      if (unanswered_heart_beats_ == 2)
        P2P_LOG0(tag::v0, warn, "{} <handle_read_deadline_timer>, recevie timeout:{}", derived().prefix(),
                 unanswered_heart_beats_);
    } else if (!no_read_timeout_) {
      handle_error({}, "read timer time out", net_recv_timeout_err);
      return false;
    }
    return true;
  }

  // One tick of the heart-beat count: sends a beat when due and nothing else is queued; false
  // once a packer error closed the client.
  bool tick_heart_beat() {
    if (heart_beat_seconds_ <= static_cast<unsigned>(heart_beat_interval_)) return true;
    heart_beat_seconds_ = 0;
    if (!send_buffer_.empty()) return true;
    buffer b;
    if (packer_heart_beat(b) != 0) {
      handle_error({}, "heat_beat timer packer error", net_packer_err);
      return false;
    }
    if (b.readable_bytes() > 0) send_in_loop(b);
    return true;
  }
};

}  // namespace wz_p2p
