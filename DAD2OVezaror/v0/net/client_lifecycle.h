// The state that the v0 socket bases (tcp_client, udp_client) share over their lifecycle: the
// I/O service, the connect/reconnect timer and the one-unit tick, the time-out counts, the
// run's flags, the send queue and receive buffer, and the waiter of a synchronous stop. The
// steps over it are written once in client_calls.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"

namespace wz_p2p {

struct stop_waiter;

class client_lifecycle {
 protected:
  explicit client_lifecycle(io_service& service)
      : io_service_(service), async_timer_(service.context()), read_write_timer_(service.context()) {}

  io_service& service() { return io_service_; }

  bool is_client_ = true;
  bool reconnect_ = false;
  bool heart_beat_enabled_ = false;
  bool no_read_timeout_ = false;
  int start_timeout_ = 5;
  int reconnect_interval_ = 5;
  int read_timeout_ = 15;
  int heart_beat_interval_ = 15;

  // handle_send's byte count for "nothing was written, start the queue".
  static constexpr size_t kMarker = static_cast<size_t>(-1);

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
  std::shared_ptr<stop_waiter> stop_waiter_;
  std::mutex mutex_;
};

}  // namespace wz_p2p
