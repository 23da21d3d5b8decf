// What the v0 socket bases do from outside their I/O thread, written once: every call posts its
// work to the client's thread and keeps the client alive until it has run there; stop_sync
// waits until the stop has run. Each step runs bracketed by the slow-call log.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "v0/common/buffer.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/net/connect_status.h"

namespace wz_p2p {

// Runs f between the slow-call log's add and remove under name.
template <class F>
void bracketed(const char* name, const void* obj, F&& f) {
  static std::atomic<uint32_t> calls{0};
  const uint32_t id = ++calls;
  timeout_log::instance().add(id, name, __LINE__, obj);
  f();
  timeout_log::instance().remove(id, name, __LINE__);
}

// Set by the I/O thread when a stop_sync's stop has run.
struct stop_waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  // Until signalled. The lock is let go on return: a later stop signals under the owner's mutex,
  // which the waiting side takes next.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

// C: tcp_client or udp_client (each names this its friend).
template <class C>
struct client_calls {
  static void start(C& c) {
    P2P_LOG0(tag::v0, info, "{} <start>", c.prefix());
    auto self = c.shared_from_this();
    boost::asio::post(c.io_service_.context(),
                      [self] { bracketed("start", self.get(), [&] { self->start_in_loop(); }); });
  }

  static void stop(C& c, bool force_closed_by_server) {
    P2P_LOG0(tag::v0, info, "{} <stop> begin, force_closed_by_server:{}", c.prefix(), force_closed_by_server);
    c.stopped_ = true;
    c.stop_requested_ = true;
    auto self = c.shared_from_this();
    boost::asio::post(c.io_service_.context(),
                      [self] { bracketed("stop", self.get(), [&] { self->stop_in_loop("call <stop>"); }); });
  }

  static void stop_sync(C& c) {
    auto w = std::make_shared<stop_waiter>();
    P2P_LOG0(tag::v0, info, "{} <stop_sync> begin", c.prefix());
    c.stopped_ = true;
    c.stop_requested_ = true;
    auto self = c.shared_from_this();
    boost::asio::post(c.io_service_.context(), [self, w] {
      bracketed("stop_sync", self.get(), [&] {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->stop_waiter_ = w;
        }
        self->stop_in_loop("call <stop_sync>");
      });
    });
    w->wait();
    P2P_LOG0(tag::v0, info, "{} <stop_sync> end", c.prefix());
    std::lock_guard<std::mutex> l2(c.mutex_);
    if (c.stop_waiter_ == w) c.stop_waiter_.reset();
  }

  // The end of a stop once nothing is in flight: a waiting stop_sync is woken, and a client that
  // reconnects by itself arms its reconnect wait.
  static void stopped_in_loop(C& c) {
    P2P_LOG0(tag::v0, info, "{} <stop_in_loop>", c.prefix());
    {
      std::lock_guard<std::mutex> lock(c.mutex_);
      if (c.stop_waiter_) {
        c.stop_waiter_->signal();
      } else if (c.stop_requested_) {
        P2P_LOG0(tag::v0, info, "{} <stop_async> end", c.prefix());
      }
    }
    if (c.reconnect_ && !c.stop_requested_) {
      c.reconnect_wait_ = true;
      c.async_timer_.expires_after(c.unit_ * c.reconnect_interval_);
      c.wait_async_timer();
    }
  }

  static void safe_call_stop(C& c, std::string&& reason) {
    auto self = c.shared_from_this();
    boost::asio::post(c.io_service_.context(), [self, reason = std::move(reason)] {
      bracketed("safe_call_stop", self.get(), [&] {
        if (!self->stopped_) self->stop_in_loop(reason.c_str());
      });
    });
  }

  static int send(C& c, const void* data, size_t length) {
    if (c.stopped_ || !c.socket_open_) return -1;
    buffer b;
    if (int r = b.append(data, length); r != 0) {
      P2P_LOG0(tag::v0, err, "{} <send_from_outsize> call buf.append err", c.prefix());
      return r;
    }
    return send(c, std::move(b));
  }

  static int send(C& c, buffer&& b) {
    if (c.stopped_ || !c.socket_open_) return -1;
    auto self = c.shared_from_this();
    auto held = std::make_shared<buffer>(std::move(b));
    boost::asio::post(c.io_service_.context(), [self, held] {
      bracketed("send_from_outside", self.get(), [&] { self->send_in_loop(*held); });
    });
    return 0;
  }
  // Queues for sending; starts the queue when no write is in flight. I/O thread.
  static void send_in_loop(C& c, buffer& b) {
    c.send_buffer_.push_back(std::move(b));
    if (!c.writing_) c.handle_send({}, C::kMarker);
  }

  static void send_in_loop_queue(C& c, std::queue<buffer>&& q) {
    while (!q.empty()) {
      c.send_buffer_.push_back(std::move(q.front()));
      q.pop();
    }
    if (!c.writing_) c.handle_send({}, C::kMarker);
  }

  // Logs the failure, reports its status and stops.
  static void handle_error(C& c, const boost::system::error_code& ec, const char* message, connect_status s) {
    P2P_LOG0(tag::v0, err, "{} message:{}<--->{}<--->{}<--->{}", c.prefix(), ec.value(), message ? message : "null",
             connect_status_name(s), ec ? ec.message() : std::string("null"));
    c.process_connect_status(s);
    c.stop_in_loop("handle_error");
  }

  // The reconnect wait ended: starts anew unless stopped or woken early.
  static void handle_reconnect(C& c) {
    c.async_timer_pending_ = false;
    c.reconnect_wait_ = false;
    if (c.stopped_ || c.stop_requested_) return c.handle_error({}, "<handle_reconnect> stopped", net_closed);
    if (std::chrono::steady_clock::now() >= c.async_timer_.expiry()) {
      P2P_LOG0(tag::v0, info, "{} <handle_reconnect>", c.prefix());
      return c.start_in_loop();
    }
    c.handle_error({}, "handle_reconnect canceled", net_closed);
  }

  // The first half of a stop: marks the run stopped, closes the socket and cancels the timers;
  // their handlers come back before the stop completes.
  static void close_in_loop(C& c, const char* reason) {
    if (reason) P2P_LOG0(tag::v0, info, "{} <stop_in_loop>, message:{}", c.prefix(), reason);
    c.stopped_ = true;
    c.status_ = net_closed;
    boost::system::error_code ignored;
    c.resolver_.cancel();
    if (c.socket_.is_open()) {
      c.socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
      c.socket_.close(ignored);
    }
    c.socket_open_ = false;
    if (c.async_timer_pending_) c.async_timer_.cancel();
    if (c.read_write_timer_pending_) c.read_write_timer_.cancel();
  }

  // An operation is still in flight: the stop completes when it comes back.
  static bool busy(const C& c) {
    return c.connecting_ || c.reading_ || c.writing_ || c.async_timer_pending_ || c.read_write_timer_pending_;
  }

  static void report_close_once(C& c) {
    if (c.close_reported_) return;
    c.close_reported_ = true;
    c.process_connect_status(net_closed);
  }

  // Waits on the connect/reconnect timer; name labels the wait in the slow-call log.
  static void wait_async_timer(C& c, const char* name) {
    c.async_timer_pending_ = true;
    auto self = c.shared_from_this();
    c.async_timer_.async_wait([self, name](const boost::system::error_code&) {
      bracketed(name, self.get(), [&] {
        if (self->reconnect_wait_)
          self->handle_reconnect();
        else
          self->handle_async_timer();
      });
    });
  }

  // The connect deadline: waits again when woken early, else fails the client.
  static void handle_async_timer(C& c, const char* name) {
    c.async_timer_pending_ = false;
    if (c.stopped_) return c.stop_in_loop("<handle_async_timer> stopped");
    if (std::chrono::steady_clock::now() < c.async_timer_.expiry()) return wait_async_timer(c, name);
    c.handle_error({}, "handle_async_timer time_out", net_async_timer_timeout_err);
  }

  // Arms the next one-unit tick of the read/write timer.
  static void arm_tick(C& c, const char* name) {
    c.read_write_timer_.expires_after(c.unit_);
    c.read_write_timer_pending_ = true;
    auto self = c.shared_from_this();
    c.read_write_timer_.async_wait([self, name](const boost::system::error_code&) {
      bracketed(name, self.get(), [&] { self->handle_read_write_timer(); });
    });
  }

  // One tick of the read-idle count: false once the read timeout closed the client.
  static bool tick_read_idle(C& c) {
    if (c.read_idle_seconds_ <= static_cast<unsigned>(c.read_timeout_)) return true;
    c.read_idle_seconds_ = 0;
    if (c.reading_ && c.heart_beat_enabled_ && c.unanswered_heart_beats_ <= 2) {
      if (c.unanswered_heart_beats_ == 2)
        P2P_LOG0(tag::v0, warn, "{} <handle_read_deadline_timer>, recevie timeout:{}", c.prefix(),
                 c.unanswered_heart_beats_);
    } else if (!c.no_read_timeout_) {
      c.handle_error({}, "read timer time out", net_recv_timeout_err);
      return false;
    }
    return true;
  }

  // One tick of the heart-beat count: sends a beat when due and nothing else is queued;
  // false once a packer error closed the client.
  static bool tick_heart_beat(C& c) {
    if (c.heart_beat_seconds_ <= static_cast<unsigned>(c.heart_beat_interval_)) return true;
    c.heart_beat_seconds_ = 0;
    if (!c.send_buffer_.empty()) return true;
    buffer b;
    if (c.packer_heart_beat(b) != 0) {
      c.handle_error({}, "heat_beat timer packer error", net_packer_err);
      return false;
    }
    if (b.readable_bytes() > 0) c.send_in_loop(b);
    return true;
  }
};

}  // namespace wz_p2p
