/*
 * Drives one TCP connection, outgoing or accepted, as a chain of completion handlers on the I/O
 * thread: resolve, connect, optional TLS handshake, then read, unpack and read again. A send queue
 * runs beside the read loop and is advanced by handle_send. The client_lifecycle base supplies the
 * shared start, stop and error steps and reaches the private hooks as a friend. The flags
 * connecting_, reading_ and writing_ mark operations in flight, and the TLS stream may go only
 * when all three are clear.
 */
#include "v0/net/tcp_client.h"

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
    : client_lifecycle<tcp_client>(service), resolver_(service.context()), socket_(service.context()) {}

std::string tcp_client::prefix() const {
  return log_prefix(this, id_, type_);
}


void tcp_client::set_timeout(unsigned connect_ms, unsigned heart_beat_ms, unsigned read_ms) {
  // Milliseconds become whole seconds, rounded down but at least 1: 2500 gives 2 and 300 gives 1.
  // A zero argument leaves its time-out as it was.
  auto secs = [](unsigned v) { return static_cast<int>(std::max(v, 1000u) / 1000u); };
  if (connect_ms) connect_timeout_ = secs(connect_ms);
  if (heart_beat_ms) heart_beat_interval_ = secs(heart_beat_ms);
  if (read_ms) read_timeout_ = secs(read_ms);
}

void tcp_client::set_all_timeout(int ms) {
  // Unlike in set_timeout, a value below one second changes nothing; 2999 sets all five to 2.
  if (ms < 1000) return;
  start_timeout_ = connect_timeout_ = reconnect_interval_ = read_timeout_ = heart_beat_interval_ = ms / 1000;
}

void tcp_client::upgrade_to_ssl(bool /*verify_host*/) {
  // Kept apart from the stream, because release_in_loop drops the stream while prepare_run needs
  // to know that a new one is due.
  tls_wanted_ = true;
  if (!ssl_stream_) make_tls();
}

void tcp_client::make_tls() {
  // The name checked is the host, or else the address the client connects to: never no check.
  const std::string name = !host_.empty() ? host_ : endpoint_.address().to_string();
  ssl_context_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  (void)ssl_context_manager::init_ssl_context(*ssl_context_, name);  // a failed setup refuses every peer
  // The stream holds socket_ by reference, so socket_ has to outlive it; the order of the members
  // sees to that.
  ssl_stream_ = std::make_unique<boost::asio::ssl::stream<tcp::socket&>>(socket_, *ssl_context_);
  if (!host_.empty() && is_client_)
    SSL_set_tlsext_host_name(ssl_stream_->native_handle(), host_.c_str());
}

void tcp_client::stop_after_send() {
  auto self = shared_from_this();
  // The queue belongs to the I/O thread, so the choice is made there. With data still queued, only
  // a flag is set, and handle_send stops the client once the queue runs empty.
  boost::asio::post(io_service_.context(), [self] {
    bracketed("stop_after_send", self.get(), [&] {
      if (self->stopped_) return;
      if (self->send_buffer_.empty()) return self->stop_in_loop("stop after send");
      self->stop_when_sent_ = true;
    });
  });
}

void tcp_client::prepare_run() {
  closed_ = false;
  if (tls_wanted_ && !ssl_stream_) make_tls();  // a restart never runs in clear text
}

// Entry for a socket the listener has already connected, so there is nothing to resolve or dial.
// With TLS it joins handle_connect to reach the handshake; otherwise it goes straight to
// start_session, with kMarker in place of a byte count.
void tcp_client::accept_session() {
  socket_open_ = socket_.is_open();
  if (ssl_stream_)
    handle_connect({}, net_connected);
  else
    start_session({}, kMarker, net_unknown);
}

void tcp_client::resolve() {
  auto self = shared_from_this();
  if (!host_.empty()) {
    process_connect_status(net_resolveing);
    // The report just made may have ended in a stop, so no lookup is begun without this test.
    if (stopped_) return;
    connecting_ = true;
    resolver_.async_resolve(host_, std::to_string(port_),
                            [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                              self->connecting_ = false;
                              if (self->stopped_) return self->handle_error(ec, "resolve error", net_closed);
                              if (ec || results.empty()) return self->handle_error(ec, "resolve error", net_resolve_err);
                              // One deadline covers the whole list of addresses: with the default
                              // of 5, three addresses share 5 ticks.
                              self->arm_deadline(self->connect_timeout_);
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
  arm_deadline(connect_timeout_);
  process_connect_status(net_connecting);
  if (stopped_) return;
  connecting_ = true;
  boost::system::error_code ec;
  // An error from open is left to async_connect, which tries to open a closed socket itself and
  // delivers the failure to handle_connect.
  if (!socket_.is_open()) socket_.open(endpoint_.protocol(), ec);
  socket_open_ = socket_.is_open();
  socket_.async_connect(endpoint_, [self](const boost::system::error_code& e) { self->handle_connect(e, net_connect_err); });
}

void tcp_client::handle_connect(const boost::system::error_code& ec, connect_status s) {
  connecting_ = false;
  // A connect that succeeded but met a stop carries no error, so it ends as net_closed; a failed
  // one keeps the cause passed in, even during a stop.
  if (ec || stopped_) return handle_error(ec, "connect error", stopped_ && !ec ? net_closed : s);
  boost::system::error_code e2;
  const auto local = socket_.local_endpoint(e2);
  if (!e2) local_ip_ = local.address().to_string();
  if (!ssl_stream_) return start_session({}, kMarker, s);
  arm_deadline(connect_timeout_);
  process_connect_status(net_handshaking);
  if (stopped_) return;
  connecting_ = true;
  // The handshake completes in start_session, on the same path as a read, so it is marked as a
  // read in flight too.
  reading_ = true;
  auto self = shared_from_this();
  ssl_stream_->async_handshake(is_client_ ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
                               [self](const boost::system::error_code& e) {
                                 self->start_session(e, kMarker, net_handshake_err);
                               });
}

// Completes the handshake and each read, and is entered directly for a plain connection. The first
// pass only opens the session; later ones add the received bytes to the buffer and let the
// subclass unpack them. A pass that succeeds starts the next read.
void tcp_client::start_session(const boost::system::error_code& ec, size_t bytes, connect_status s) {
  if (!read_completed(ec, bytes, s)) return;
  if (session_state_ == read_kind::done) return;
  auto finish = [this] { session_state_ = read_kind::done; };
  if (!session_begun_) {
    session_begun_ = true;
    if (!open_session(finish)) return;
  } else {
    // Incoming data shows that the peer is alive, so both counts start over.
    unanswered_heart_beats_ = 0;
    idle_ticks_ = 0;
    (void)recv_buffer_.update_write_index(bytes);
    if (unpacker(recv_buffer_) != 0) {
      finish();
      return handle_error({}, "unpacker error", net_unpacker_err);
    }
  }
  read_loop();
}

void tcp_client::read_loop() {
  if (!may_read_on([this] { session_state_ = read_kind::done; })) return;
  reading_ = true;
  auto self = shared_from_this();
  auto done = [self](const boost::system::error_code& e, size_t n) { self->start_session(e, n, net_recv_err); };
  // The read fills the free tail of recv_buffer_ directly, and start_session then only moves the
  // write index by the count received.
  auto room = boost::asio::buffer(recv_buffer_.write_begin(), recv_buffer_.writeable_bytes());
  if (ssl_stream_) {
    session_state_ = read_kind::tls;
    ssl_stream_->async_read_some(room, done);
  } else {
    session_state_ = read_kind::plain;
    socket_.async_read_some(room, done);
  }
}

// Starts the queue and keeps it going: kMarker means that nothing was written yet, while any other
// count first removes the buffer just sent. A buffer stays queued during its write, which uses its
// memory.
void tcp_client::handle_send(const boost::system::error_code& ec, size_t bytes) {
  writing_ = false;
  if (ec || stopped_ || !socket_.is_open()) return handle_error(ec, "send error", net_send_err);
  if (bytes != kMarker) {
    idle_ticks_ = 0;
    // A heart beat counts as unanswered once it is written, not when it is queued.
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

bool tcp_client::tick_first() {
  // With a limit of 3, the fourth tick in a row without traffic closes the connection.
  if (idle_close_ticks_ != 0 && ++idle_ticks_ > idle_close_ticks_) {
    handle_error({}, "idle time out", net_recv_timeout_err);
    return false;
  }
  return true;
}

void tcp_client::release_in_loop() {
  // The socket is closed already: the TLS state only has to go (no close_notify can be sent).
  if (!reading_ && !writing_ && !connecting_) ssl_stream_.reset();
}

void tcp_client::clear_own() {
  idle_ticks_ = 0;
  // Whatever was queued for the closed connection never goes to a later one.
  send_buffer_.clear();
  stop_when_sent_ = false;
  session_state_ = read_kind::none;
  session_begun_ = false;
  // Lets the listener stop counting this connection even while something still holds the object.
  closed_ = true;
}

}  // namespace wz_p2p
