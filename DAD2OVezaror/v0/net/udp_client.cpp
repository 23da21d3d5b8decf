/*
 * Carries datagrams over one UDP socket: find the remote endpoint, bind, set broadcast or
 * multicast options, then receive in a loop while a queue sends one datagram at a time. Receives
 * complete in start_session, which picks its step from session_state_: open the session, unpack
 * one datagram, or drain many in batch mode. The socket can be bound ahead of the start through
 * sync_bind_first, and handle_bind then keeps that binding.
 */
#include "v0/net/udp_client.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <future>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"

namespace wz_p2p {

udp_client::udp_client(io_service& service)
    : client_lifecycle<udp_client>(service), resolver_(service.context()), socket_(service.context()) {}

udp_client::~udp_client() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

std::string udp_client::prefix() const { return log_prefix(this, id_, type_); }

// Used by the next bind; a socket already bound keeps its address.
void udp_client::set_local_ip_and_port(const udp::endpoint& ep) { local_endpoint_ = ep; }

void udp_client::set_all_timeout(int ms) {
  if (ms < 1000) return;
  start_timeout_ = reconnect_interval_ = read_timeout_ = write_timeout_ = heart_beat_interval_ = ms / 1000;
}

bool udp_client::bind_socket(const udp::endpoint& local, boost::system::error_code& ec, const char** what) {
  socket_.open(local.protocol(), ec);
  // Stores the name of the failed step for the caller and, through the comma operator, returns
  // false.
  if (ec) return *what = "open error", false;
  socket_.bind(local, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Closed again because open fails on a socket that is already open, which would block a later
    // attempt.
    socket_.close(ignored);
    return *what = "bind error", false;
  }
  bound_ = true;
  socket_open_ = true;
  return true;
}

// Binds on the I/O thread and hands the chosen port back to the calling thread. The result is 0
// when the bind fails or the socket was bound before.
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
  // On the I/O thread the work runs directly, since waiting there for a task posted to the same
  // thread would never end.
  if (io_service_.running_in_this_thread()) return work();
  std::promise<uint16_t> result;
  auto f = result.get_future();
  boost::asio::post(io_service_.context(), [&result, work] { result.set_value(work()); });
  return f.get();
}

void udp_client::resolve() {
  if (host_.empty()) return handle_bind(endpoint_);
  connecting_ = true;
  process_connect_status(net_resolveing);
  auto self = shared_from_this();
  resolver_.async_resolve(host_, std::to_string(port_),
                          [self](const boost::system::error_code& ec, udp::resolver::results_type results) {
                            self->connecting_ = false;
                            // The stop is tested before the error, so a lookup cancelled by a stop
                            // ends as net_closed and not as a resolve failure.
                            if (self->stopped_) return self->handle_error(ec, "resolve error", net_closed);
                            if (ec || results.empty()) return self->handle_error(ec, "resolve error", net_resolve_err);
                            self->handle_bind(results.begin()->endpoint());
                          });
}

void udp_client::handle_bind(const udp::endpoint& ep) {
  remote_endpoint_ = ep;
  boost::system::error_code ec;
  const char* what = nullptr;
  // A binding made by sync_bind_first is kept, so the port it returned remains the one in use.
  if (!bound_ && !bind_socket(local_endpoint_, ec, &what)) return handle_error(ec, what, net_bind_err);
  if (host_ == "255.255.255.255") {
    // The system refuses sends to the broadcast address without this option. The test looks at the
    // host text, not at the resolved address.
    socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) return handle_error(ec, "set broadcast error", net_bind_err);
  } else if (ep.address().is_v4() && ep.address().is_multicast() && local_endpoint_.address().is_v4()) {
    // The interface of the local address serves both to join the group and to send to it. to_v4
    // throws on an IPv6 address, hence the is_v4 tests on both ends.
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

// Each pass that succeeds starts the next receive, and finished ends the loop. The first call
// comes from handle_bind with no datagram behind it and only opens the session.
void udp_client::start_session(const boost::system::error_code& ec, size_t bytes, connect_status s) {
  if (!read_completed(ec, bytes, s)) return;
  auto finish = [this] { session_state_ = state::finished; };
  switch (session_state_) {
    case state::finished:
      return;
    case state::not_started:
      if (!open_session(finish)) return;
      break;
    case state::waiting:
      // The wait only told that something can be read, so the reading and unpacking happen in
      // drain.
      if (!drain(ec)) return;
      break;
    case state::receiving:
      unanswered_heart_beats_ = 0;
      (void)recv_buffer_.update_write_index(bytes);
      // The sender goes along with the data, because one socket can receive from several peers.
      if (unpacker(recv_buffer_, sender_endpoint_) != 0) {
        finish();
        return handle_error(ec, "unpacker error", net_unpacker_err);
      }
      break;
  }
  receive_loop();
}

void udp_client::receive_loop() {
  if (!may_read_on([this] { session_state_ = state::finished; })) return;
  auto self = shared_from_this();
  if (batch_receive_) {
    // drain reads until nothing is left, and on a blocking socket that last read would hold up the
    // I/O thread.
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
  // The buffer and sender_endpoint_ are written while the receive is pending, so both are members
  // and only one receive may run at a time.
  socket_.async_receive_from(boost::asio::buffer(recv_buffer_.write_begin(), recv_buffer_.writeable_bytes()),
                             sender_endpoint_, [self](const boost::system::error_code& e, size_t n) {
                               self->start_session(e, n, net_recv_err);
                             });
}

// Packs the waiting datagrams into recv_buffer_ as consecutive records and hands them to
// unpacker_buffers in one call. A record has 8 zero bytes, a 4-byte address length, 28 bytes of
// address and a 4-byte payload length, which fill bytes 0 to 43; the payload starts at
// kRecordHead.
bool udp_client::drain(const boost::system::error_code& ec) {
  for (;;) {
    // Asked again for each datagram, as every record uses up space.
    if (!recv_room([this] { session_state_ = state::finished; })) return false;
    uint8_t* head = recv_buffer_.write_begin();
    udp::endpoint from;
    boost::system::error_code rec;
    // The payload lands behind the gap left for the record head, so it needs no second copy; the
    // head is filled in once sender and length are known.
    const size_t n = socket_.receive_from(
        boost::asio::buffer(head + kRecordHead, recv_buffer_.writeable_bytes() - kRecordHead), from, 0, rec);
    if (rec || n == 0) {
      // Nothing more now (would block, failed, or an empty datagram): hand over what was drained.
      if (recv_buffer_.readable_bytes() > 0 && unpacker_buffers(recv_buffer_) != 0) {
        session_state_ = state::finished;
        handle_error(ec, "unpacker error", net_unpacker_err);
        return false;
      }
      // True even when the read failed, so start_session goes on to wait for the next datagram.
      return true;
    }
    std::memset(head, 0, 8);
    const uint32_t alen = 28, plen = static_cast<uint32_t>(n);
    std::memcpy(head + 8, &alen, 4);
    // An IPv4 socket address is shorter than the field, and these zeros fill what it leaves.
    std::memset(head + 12, 0, 28);
    std::memcpy(head + 12, from.data(), std::min<size_t>(from.size(), 28));
    std::memcpy(head + 40, &plen, 4);
    unanswered_heart_beats_ = 0;
    (void)recv_buffer_.update_write_index(kRecordHead + n);
  }
}

// Sends the queue in order: kMarker only starts the front datagram, any other count first removes
// the one just sent. A datagram's own destination wins over remote_endpoint_, and port 0 counts as
// not set.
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

bool udp_client::tick_first() {
  // Counts the ticks of the send in flight; handle_send sets the count back to zero when it
  // completes.
  if (writing_) ++write_busy_seconds_;
  return true;
}

bool udp_client::tick_after_read() {
  // With a limit of 5, the sixth tick of a stuck send ends the session.
  if (write_busy_seconds_ <= static_cast<unsigned>(write_timeout_)) return true;
  write_busy_seconds_ = 0;
  handle_error({}, "write timer time out", net_send_timeout_err);
  return false;
}

void udp_client::release_in_loop() {
  // Both flags describe the socket of the ended run; a newly opened one has neither property, so
  // the next run must set them up again.
  bound_ = false;
  non_blocking_ = false;
}

void udp_client::clear_own() {
  write_busy_seconds_ = 0;
  if (!send_buffer_.empty()) send_buffer_.pop_front();
  // Makes the first pass of the next run open a session again.
  session_state_ = state::not_started;
}

}  // namespace wz_p2p
