#include "v0/net/udp_client.h"
#include "v0/net/client_calls.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <future>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"

namespace wz_p2p {

udp_client::udp_client(io_service& service)
    : client_lifecycle(service), resolver_(service.context()), socket_(service.context()) {}

udp_client::~udp_client() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

std::string udp_client::prefix() const { return log_prefix(this, id_, type_); }

void udp_client::set_ip_and_port(const std::string& host, int port) {
  host_ = host;
  port_ = port;
}
void udp_client::set_ip_and_port(const udp::endpoint& ep) { endpoint_ = ep; }
void udp_client::set_local_ip_and_port(const udp::endpoint& ep) { local_endpoint_ = ep; }

void udp_client::set_all_timeout(int ms) {
  if (ms < 1000) return;
  start_timeout_ = reconnect_interval_ = read_timeout_ = write_timeout_ = heart_beat_interval_ = ms / 1000;
}

bool udp_client::bind_socket(const udp::endpoint& local, boost::system::error_code& ec, const char** what) {
  socket_.open(local.protocol(), ec);
  if (ec) return *what = "open error", false;
  socket_.bind(local, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return *what = "bind error", false;
  }
  bound_ = true;
  socket_open_ = true;
  return true;
}

uint16_t udp_client::sync_bind_first() {
  auto self = shared_from_this();
  auto work = [self]() -> uint16_t {
    uint16_t port = 0;
    bracketed("sync_bind_first", self.get(), [&] {
      if (self->bound_) return;
      boost::system::error_code ec;
      const char* what = nullptr;
      if (!self->bind_socket(self->local_endpoint_, ec, &what)) return;
      port = self->socket_.local_endpoint(ec).port();
    });
    return port;
  };
  if (io_service_.running_in_this_thread()) return work();
  std::promise<uint16_t> result;
  auto f = result.get_future();
  boost::asio::post(io_service_.context(), [&result, work] { result.set_value(work()); });
  return f.get();
}

void udp_client::start() { client_calls<udp_client>::start(*this); }

void udp_client::stop() { client_calls<udp_client>::stop(*this, false); }

void udp_client::stop_sync() { client_calls<udp_client>::stop_sync(*this); }

void udp_client::safe_call_stop(std::string&& reason) {
  client_calls<udp_client>::safe_call_stop(*this, std::move(reason));
}

int udp_client::send_from_outside(const void* data, size_t length) {
  return client_calls<udp_client>::send(*this, data, length);
}

int udp_client::send_from_outside(buffer&& b) { return client_calls<udp_client>::send(*this, std::move(b)); }

int udp_client::process_connect_status(connect_status s) {
  status_ = s;
  if (s == last_status_) return 0;
  last_status_ = s;
  if (handle_connect_status(s) != 0) stop_in_loop("stop by <handle_connect_status>");
  return 0;
}

void udp_client::start_in_loop() {
  close_reported_ = false;
  async_timer_.expires_after(unit_ * start_timeout_);
  wait_async_timer();
  if (is_client_)
    resolve();
  else
    start_session({}, kMarker, net_unknown);
}

void udp_client::resolve() {
  if (host_.empty()) return handle_bind(endpoint_);
  connecting_ = true;
  process_connect_status(net_resolveing);
  auto self = shared_from_this();
  resolver_.async_resolve(host_, std::to_string(port_),
                          [self](const boost::system::error_code& ec, udp::resolver::results_type results) {
                            self->connecting_ = false;
                            if (self->stopped_) return self->handle_error(ec, "resolve error", net_closed);
                            if (ec || results.empty()) return self->handle_error(ec, "resolve error", net_resolve_err);
                            self->handle_bind(results.begin()->endpoint());
                          });
}

void udp_client::handle_bind(const udp::endpoint& ep) {
  remote_endpoint_ = ep;
  boost::system::error_code ec;
  const char* what = nullptr;
  if (!bound_ && !bind_socket(local_endpoint_, ec, &what)) return handle_error(ec, what, net_bind_err);
  if (host_ == "255.255.255.255") {
    socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) return handle_error(ec, "set broadcast error", net_bind_err);
  } else if (ep.address().is_v4() && ep.address().is_multicast() && local_endpoint_.address().is_v4()) {
    const auto local = local_endpoint_.address().to_v4();
    socket_.set_option(boost::asio::ip::multicast::join_group(ep.address().to_v4(), local), ec);
    if (ec) return handle_error(ec, "join_group error", net_bind_err);
    socket_.set_option(boost::asio::ip::multicast::outbound_interface(local), ec);
    if (ec) return handle_error(ec, "outbound_interface error", net_bind_err);
    socket_.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
    if (ec) return handle_error(ec, "enable_loopback error", net_bind_err);
  }
  start_session({}, kMarker, net_connect_err);
}

void udp_client::start_session(const boost::system::error_code& ec, size_t bytes, connect_status s) {
  if (bytes == kMarker) {
    connecting_ = false;
    async_timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  reading_ = false;
  read_idle_seconds_ = 0;
  if (ec) return handle_error(ec, "start session error", s);
  switch (session_state_) {
    case state::finished:
      return;
    case state::not_started:
      process_connect_status(net_connected);
      if (is_client_ && !stopped_) {
        buffer b;
        if (packer(b) != 0) {
          session_state_ = state::finished;
          return handle_error({}, "packer error", net_packer_err);
        }
        if (b.readable_bytes() > 0) send_in_loop(b);
      }
      arm_tick();
      P2P_LOG0(tag::v0, info, "{} begin while, stopped:{}, socket_open:{}", prefix(), stopped_.load(), socket_.is_open());
      break;
    case state::waiting:
      if (!drain(ec)) return;
      break;
    case state::receiving:
      unanswered_heart_beats_ = 0;
      (void)recv_buffer_.update_write_index(bytes);
      if (unpacker(recv_buffer_, sender_endpoint_) != 0) {
        session_state_ = state::finished;
        return handle_error(ec, "unpacker error", net_unpacker_err);
      }
      break;
  }
  receive_loop();
}

void udp_client::receive_loop() {
  if (stopped_ || !socket_.is_open()) {
    P2P_LOG0(tag::v0, info, "{} end while, stopped:{}, socket_open:{}", prefix(), stopped_.load(), socket_.is_open());
    session_state_ = state::finished;
    return;
  }
  if (recv_buffer_.writeable_bytes() < 65536 && recv_buffer_.ensure_writable(131072) != 0) {
    session_state_ = state::finished;
    return handle_error({}, "resize recv buffer error", net_resize_recv_buf_err);
  }
  auto self = shared_from_this();
  if (batch_receive_) {
    if (!non_blocking_) {
      boost::system::error_code ignored;
      socket_.non_blocking(true, ignored);
      non_blocking_ = true;
    }
    reading_ = true;
    session_state_ = state::waiting;
    socket_.async_wait(udp::socket::wait_read,
                       [self](const boost::system::error_code& e) { self->start_session(e, kMarker, net_recv_err); });
    return;
  }
  reading_ = true;
  session_state_ = state::receiving;
  socket_.async_receive_from(boost::asio::buffer(recv_buffer_.write_begin(), recv_buffer_.writeable_bytes()),
                             sender_endpoint_, [self](const boost::system::error_code& e, size_t n) {
                               self->start_session(e, n, net_recv_err);
                             });
}

bool udp_client::drain(const boost::system::error_code& ec) {
  for (;;) {
    if (recv_buffer_.writeable_bytes() < 65536 && recv_buffer_.ensure_writable(131072) != 0) {
      session_state_ = state::finished;
      handle_error({}, "resize recv buffer error", net_resize_recv_buf_err);
      return false;
    }
    uint8_t* head = recv_buffer_.write_begin();
    udp::endpoint from;
    boost::system::error_code rec;
    const size_t n = socket_.receive_from(
        boost::asio::buffer(head + kRecordHead, recv_buffer_.writeable_bytes() - kRecordHead), from, 0, rec);
    if (rec || n == 0) {
      // Nothing more now (would block, failed, or an empty datagram): hand over what was drained.
      if (recv_buffer_.readable_bytes() > 0 && unpacker_buffers(recv_buffer_) != 0) {
        session_state_ = state::finished;
        handle_error(ec, "unpacker error", net_unpacker_err);
        return false;
      }
      return true;
    }
    std::memset(head, 0, 8);
    const uint32_t alen = 28, plen = static_cast<uint32_t>(n);
    std::memcpy(head + 8, &alen, 4);
    std::memset(head + 12, 0, 28);
    std::memcpy(head + 12, from.data(), std::min<size_t>(from.size(), 28));
    std::memcpy(head + 40, &plen, 4);
    unanswered_heart_beats_ = 0;
    (void)recv_buffer_.update_write_index(kRecordHead + n);
  }
}

void udp_client::send_in_loop(buffer& b) { client_calls<udp_client>::send_in_loop(*this, b); }

void udp_client::send_in_loop_queue(std::queue<buffer>&& q) { client_calls<udp_client>::send_in_loop_queue(*this, std::move(q)); }

void udp_client::handle_send(const boost::system::error_code& ec, size_t bytes) {
  writing_ = false;
  write_busy_seconds_ = 0;
  if (ec || stopped_ || !socket_.is_open()) return handle_error(ec, "send error", net_send_err);
  if (send_buffer_.empty()) return;
  if (bytes != kMarker) {
    if (send_buffer_.front().heart_beat_) ++unanswered_heart_beats_;
    send_buffer_.pop_front();
    if (send_buffer_.empty()) return;
  }
  auto& head = send_buffer_.front();
  udp::endpoint to;
  if (head.destination_.port() != 0)
    to = head.destination_;
  else if (remote_endpoint_.port() != 0)
    to = remote_endpoint_;
  else
    return handle_error({}, "send addr empty", net_send_err);
  writing_ = true;
  auto self = shared_from_this();
  socket_.async_send_to(boost::asio::buffer(head.read_begin(), head.readable_bytes()), to,
                        [self](const boost::system::error_code& e, size_t n) { self->handle_send(e, n); });
}

void udp_client::wait_async_timer() {
  client_calls<udp_client>::wait_async_timer(*this, "udp_client::handle_async_timer");
}

void udp_client::handle_async_timer() {
  client_calls<udp_client>::handle_async_timer(*this, "udp_client::handle_async_timer");
}

void udp_client::arm_tick() {
  client_calls<udp_client>::arm_tick(*this, "udp_client::handle_read_write_timer");
}

void udp_client::handle_read_write_timer() {
  read_write_timer_pending_ = false;
  // A stop under way reports the close once, when its last operation has ended.
  if (stopped_) return stop_in_loop("<handle_read_write_timer> stopped");
  if (std::chrono::steady_clock::now() >= read_write_timer_.expiry()) {
    if (reading_) ++read_idle_seconds_;
    if (writing_) ++write_busy_seconds_;
    if (heart_beat_enabled_) ++heart_beat_seconds_;
    if (!client_calls<udp_client>::tick_read_idle(*this)) return;
    if (write_busy_seconds_ > static_cast<unsigned>(write_timeout_)) {
      write_busy_seconds_ = 0;
      return handle_error({}, "write timer time out", net_send_timeout_err);
    }
    if (!client_calls<udp_client>::tick_heart_beat(*this)) return;
  }
  arm_tick();
}

void udp_client::handle_error(const boost::system::error_code& ec, const char* message, connect_status s) {
  client_calls<udp_client>::handle_error(*this, ec, message, s);
}

void udp_client::stop_in_loop(const char* reason) {
  client_calls<udp_client>::close_in_loop(*this, reason);
  bound_ = false;
  non_blocking_ = false;
  if (client_calls<udp_client>::busy(*this)) return;
  client_calls<udp_client>::report_close_once(*this);
  base_clear_all();
  sub_clear_all();
  client_calls<udp_client>::stopped_in_loop(*this);
}

void udp_client::base_clear_all() {
  stopped_ = false;
  unanswered_heart_beats_ = 0;
  status_ = net_uninitialized;
  last_status_ = net_uninitialized;
  read_idle_seconds_ = write_busy_seconds_ = heart_beat_seconds_ = 0;
  recv_buffer_.reset();
  (void)recv_buffer_.ensure_writable(131072);
  if (!send_buffer_.empty()) send_buffer_.pop_front();
  session_state_ = state::not_started;
}

void udp_client::handle_reconnect() { client_calls<udp_client>::handle_reconnect(*this); }

}  // namespace wz_p2p
