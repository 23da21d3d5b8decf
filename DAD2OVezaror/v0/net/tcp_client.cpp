#include "v0/net/tcp_client.h"
#include "v0/net/client_calls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>


#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/net/ssl_context_manager.h"

namespace wz_p2p {

tcp_client::tcp_client(io_service& service)
    : client_lifecycle(service), resolver_(service.context()), socket_(service.context()) {}

tcp_client::~tcp_client() = default;

std::string tcp_client::prefix() const {
  return log_prefix(this, id_, type_);
}

void tcp_client::set_ip_and_port(const std::string& host, int port) {
  host_ = host;
  port_ = port;
}

void tcp_client::set_ip_and_port(const tcp::endpoint& ep) { endpoint_ = ep; }

void tcp_client::set_timeout(unsigned connect_ms, unsigned heart_beat_ms, unsigned read_ms) {
  auto secs = [](unsigned v) { return static_cast<int>(std::max(v, 1000u) / 1000u); };
  if (connect_ms) connect_timeout_ = secs(connect_ms);
  if (heart_beat_ms) heart_beat_interval_ = secs(heart_beat_ms);
  if (read_ms) read_timeout_ = secs(read_ms);
}

void tcp_client::set_all_timeout(int ms) {
  if (ms < 1000) return;
  start_timeout_ = connect_timeout_ = reconnect_interval_ = read_timeout_ = heart_beat_interval_ = ms / 1000;
}

void tcp_client::upgrade_to_ssl(bool /*verify_host*/) {
  tls_wanted_ = true;
  if (!ssl_stream_) make_tls();
}

void tcp_client::make_tls() {
  // The name checked is the host, or else the address the client connects to: never no check.
  const std::string name = !host_.empty() ? host_ : endpoint_.address().to_string();
  ssl_context_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  (void)ssl_context_manager::init_ssl_context(*ssl_context_, name);  // a failed setup refuses every peer
  ssl_stream_ = std::make_unique<boost::asio::ssl::stream<tcp::socket&>>(socket_, *ssl_context_);
  if (!host_.empty() && is_client_)
    SSL_set_tlsext_host_name(ssl_stream_->native_handle(), host_.c_str());
}

void tcp_client::start() { client_calls<tcp_client>::start(*this); }

void tcp_client::stop() { client_calls<tcp_client>::stop(*this, force_closed_by_server_); }

void tcp_client::stop_sync() { client_calls<tcp_client>::stop_sync(*this); }

void tcp_client::safe_call_stop(std::string&& reason) {
  client_calls<tcp_client>::safe_call_stop(*this, std::move(reason));
}

void tcp_client::stop_after_send() {
  auto self = shared_from_this();
  boost::asio::post(io_service_.context(), [self] {
    bracketed("stop_after_send", self.get(), [&] {
      if (self->stopped_) return;
      if (self->send_buffer_.empty()) return self->stop_in_loop("stop after send");
      self->stop_when_sent_ = true;
    });
  });
}

int tcp_client::send_from_outside(const void* data, size_t length) {
  return client_calls<tcp_client>::send(*this, data, length);
}

int tcp_client::send_from_outside(buffer&& b) { return client_calls<tcp_client>::send(*this, std::move(b)); }

int tcp_client::process_connect_status(connect_status s) {
  status_ = s;
  if (s == last_status_) return 0;
  last_status_ = s;
  const int r = handle_connect_status(s);
  if (r != 0) stop_in_loop("stop by <handle_connect_status>");
  return r;
}

void tcp_client::start_in_loop() {
  close_reported_ = false;
  closed_ = false;
  if (tls_wanted_ && !ssl_stream_) make_tls();  // a restart never runs in clear text
  start_async_timer(start_timeout_);
  wait_async_timer();
  if (is_client_) {
    resolve();
  } else {
    socket_open_ = socket_.is_open();
    if (ssl_stream_)
      handle_connect({}, net_connected);
    else
      start_session({}, kMarker, net_unknown);
  }
}

void tcp_client::resolve() {
  auto self = shared_from_this();
  if (!host_.empty()) {
    process_connect_status(net_resolveing);
    if (stopped_) return;
    connecting_ = true;
    resolver_.async_resolve(host_, std::to_string(port_),
                            [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                              self->connecting_ = false;
                              if (self->stopped_) return self->handle_error(ec, "resolve error", net_closed);
                              if (ec || results.empty()) return self->handle_error(ec, "resolve error", net_resolve_err);
                              self->start_async_timer(self->connect_timeout_);
                              self->process_connect_status(net_connecting);
                              if (self->stopped_) return;
                              self->connecting_ = true;
                              self->socket_open_ = true;
                              boost::asio::async_connect(
                                  self->socket_, results,
                                  [self](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                    self->handle_connect(ec2, net_connect_err);
                                  });
                            });
    return;
  }
  connect_endpoint();
}

void tcp_client::connect_endpoint() {
  auto self = shared_from_this();
  start_async_timer(connect_timeout_);
  process_connect_status(net_connecting);
  if (stopped_) return;
  connecting_ = true;
  boost::system::error_code ec;
  if (!socket_.is_open()) socket_.open(endpoint_.protocol(), ec);
  socket_open_ = socket_.is_open();
  socket_.async_connect(endpoint_, [self](const boost::system::error_code& e) { self->handle_connect(e, net_connect_err); });
}

void tcp_client::handle_connect(const boost::system::error_code& ec, connect_status s) {
  connecting_ = false;
  if (ec || stopped_) return handle_error(ec, "connect error", stopped_ && !ec ? net_closed : s);
  boost::system::error_code e2;
  const auto local = socket_.local_endpoint(e2);
  if (!e2) local_ip_ = local.address().to_string();
  if (!ssl_stream_) return start_session({}, kMarker, s);
  start_async_timer(connect_timeout_);
  process_connect_status(net_handshaking);
  if (stopped_) return;
  connecting_ = true;
  reading_ = true;
  auto self = shared_from_this();
  ssl_stream_->async_handshake(is_client_ ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
                               [self](const boost::system::error_code& e) {
                                 self->start_session(e, kMarker, net_handshake_err);
                               });
}

void tcp_client::start_session(const boost::system::error_code& ec, size_t bytes, connect_status s) {
  if (bytes == kMarker) {
    connecting_ = false;
    start_async_timer(0);
  }
  reading_ = false;
  read_idle_seconds_ = 0;
  if (ec) return handle_error(ec, "start session error", s);
  if (session_state_ == read_kind::done) return;
  if (!session_begun_) {
    session_begun_ = true;
    process_connect_status(net_connected);
    if (is_client_ && !stopped_) {
      buffer b;
      if (packer(b) != 0) {
        session_state_ = read_kind::done;
        return handle_error({}, "packer error", net_packer_err);
      }
      if (b.readable_bytes() > 0) send_in_loop(b);
    }
    arm_tick();
    P2P_LOG0(tag::v0, info, "{} begin while, stopped:{}, socket_open:{}", prefix(), stopped_.load(), socket_.is_open());
  } else {
    unanswered_heart_beats_ = 0;
    idle_ticks_ = 0;
    (void)recv_buffer_.update_write_index(bytes);
    if (unpacker(recv_buffer_) != 0) {
      session_state_ = read_kind::done;
      return handle_error({}, "unpacker error", net_unpacker_err);
    }
  }
  read_loop();
}

void tcp_client::read_loop() {
  if (stopped_ || !socket_.is_open()) {
    P2P_LOG0(tag::v0, info, "{} end while, stopped:{}, socket_open:{}", prefix(), stopped_.load(), socket_.is_open());
    session_state_ = read_kind::done;
    return;
  }
  if (recv_buffer_.writeable_bytes() <= 65535 && recv_buffer_.ensure_writable(131072) != 0) {
    session_state_ = read_kind::done;
    return handle_error({}, "resize recv buffer error", net_resize_recv_buf_err);
  }
  reading_ = true;
  auto self = shared_from_this();
  auto done = [self](const boost::system::error_code& e, size_t n) { self->start_session(e, n, net_recv_err); };
  auto room = boost::asio::buffer(recv_buffer_.write_begin(), recv_buffer_.writeable_bytes());
  if (ssl_stream_) {
    session_state_ = read_kind::tls;
    ssl_stream_->async_read_some(room, done);
  } else {
    session_state_ = read_kind::plain;
    socket_.async_read_some(room, done);
  }
}

void tcp_client::send_in_loop(buffer& b) { client_calls<tcp_client>::send_in_loop(*this, b); }

void tcp_client::send_in_loop_queue(std::queue<buffer>&& q) { client_calls<tcp_client>::send_in_loop_queue(*this, std::move(q)); }

void tcp_client::handle_send(const boost::system::error_code& ec, size_t bytes) {
  writing_ = false;
  if (ec || stopped_ || !socket_.is_open()) return handle_error(ec, "send error", net_send_err);
  if (bytes != kMarker) {
    idle_ticks_ = 0;
    if (send_buffer_.front().heart_beat_) ++unanswered_heart_beats_;
    send_buffer_.pop_front();
  }
  if (send_buffer_.empty()) {
    if (stop_when_sent_) {
      stop_when_sent_ = false;
      stop_in_loop("stop after send");
    }
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  auto& head = send_buffer_.front();
  auto data = boost::asio::buffer(head.read_begin(), head.readable_bytes());
  auto done = [self](const boost::system::error_code& e, size_t n) { self->handle_send(e, n); };
  if (ssl_stream_)
    boost::asio::async_write(*ssl_stream_, data, done);
  else
    boost::asio::async_write(socket_, data, done);
}

void tcp_client::start_async_timer(int ticks) {
  if (ticks != 0)
    async_timer_.expires_after(unit_ * ticks);
  else
    async_timer_.expires_at(boost::asio::steady_timer::time_point::max());
}

void tcp_client::wait_async_timer() {
  client_calls<tcp_client>::wait_async_timer(*this, "tcp_client::handle_async_timer");
}

void tcp_client::handle_async_timer() {
  client_calls<tcp_client>::handle_async_timer(*this, "tcp_client::handle_async_timer");
}

void tcp_client::arm_tick() {
  client_calls<tcp_client>::arm_tick(*this, "tcp_client::handle_read_write_timer");
}

void tcp_client::handle_read_write_timer() {
  read_write_timer_pending_ = false;
  // A stop under way reports the close once, when its last operation has ended.
  if (stopped_) return stop_in_loop("<handle_read_write_timer> stopped");
  if (std::chrono::steady_clock::now() >= read_write_timer_.expiry()) {
    if (reading_) ++read_idle_seconds_;
    if (heart_beat_enabled_) ++heart_beat_seconds_;
    if (idle_close_ticks_ != 0 && ++idle_ticks_ > idle_close_ticks_)
      return handle_error({}, "idle time out", net_recv_timeout_err);
    if (!client_calls<tcp_client>::tick_read_idle(*this)) return;
    if (!client_calls<tcp_client>::tick_heart_beat(*this)) return;
  }
  arm_tick();
}

void tcp_client::handle_error(const boost::system::error_code& ec, const char* message, connect_status s) {
  client_calls<tcp_client>::handle_error(*this, ec, message, s);
}

void tcp_client::stop_in_loop(const char* reason) {
  client_calls<tcp_client>::close_in_loop(*this, reason);
  // The socket is closed already: the TLS state only has to go (no close_notify can be sent).
  if (!reading_ && !writing_ && !connecting_) ssl_stream_.reset();
  if (client_calls<tcp_client>::busy(*this)) return;
  client_calls<tcp_client>::report_close_once(*this);
  base_clear_all();
  closed_ = true;
  sub_clear_all();
  client_calls<tcp_client>::stopped_in_loop(*this);
}

void tcp_client::base_clear_all() {
  stopped_ = false;
  unanswered_heart_beats_ = 0;
  status_ = net_uninitialized;
  last_status_ = net_uninitialized;
  read_idle_seconds_ = heart_beat_seconds_ = idle_ticks_ = 0;
  recv_buffer_.reset();
  (void)recv_buffer_.ensure_writable(131072);
  // Whatever was queued for the closed connection never goes to a later one.
  send_buffer_.clear();
  stop_when_sent_ = false;
  session_state_ = read_kind::none;
  session_begun_ = false;
}

void tcp_client::handle_reconnect() { client_calls<tcp_client>::handle_reconnect(*this); }

}  // namespace wz_p2p
