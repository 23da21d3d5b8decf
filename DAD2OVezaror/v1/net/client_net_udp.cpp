/*
 * Drives one UDP socket through its life on the I/O thread. start_in_loop arms the tick and, if
 * needed, resolves the host; open_socket binds and sets options, and start_session_udp then
 * handles the first entry and each later receive completion, re-arming the receive after it.
 * Sending runs beside this as a queue with one datagram in flight. The handlers check that the
 * client still runs and that usable_ holds before they touch the socket, and errors end in fail,
 * which stops the client.
 */
#include "v1/net/client_net_udp.h"

#include <boost/asio/ip/multicast.hpp>
#include <cstring>
#include <future>

namespace wz_p2p_v1 {

using udp = boost::asio::ip::udp;

client_net<udp>::client_net(io_context& ctx, const std::string& did, const std::string& type_name,
                            std::weak_ptr<client_base> owner, uint32_t unique_id, bool log_enabled)
    : net_base(ctx, did, type_name, std::move(owner), unique_id, log_enabled),
      resolver_(ctx.ctx),
      socket_(ctx.ctx),
      timer_(ctx.ctx) {}

client_net<udp>::~client_net() = default;

// Each asynchronous handler holds this pointer, so the object outlives its pending operations. The
// client must therefore be owned by a shared_ptr before it starts.
std::shared_ptr<client_net<udp>> client_net<udp>::self_ptr() {
  return std::static_pointer_cast<client_net>(shared_from_this());
}

// last_stop_ is set first, so code that stop reaches already sees the reason.
void client_net<udp>::fail(const char* msg, const boost::system::error_code& ec, int ret) {
  last_stop_ = msg;
  stop(msg, ec, ret, false);
}

// A non-zero result stops the client, so a derived class has to override the variant its mode
// uses: the one with the source endpoint for single datagrams, unpacker_buffers for batches.
int client_net<udp>::unpacker(buffer&, bool&) { return -1; }
int client_net<udp>::unpacker(buffer&, bool&, const udp::endpoint&) { return -1; }
int client_net<udp>::unpacker_buffers(buffer&, bool&) { return -1; }

void client_net<udp>::start_in_loop() {
  idle_ms_ = 0;
  // Armed before the resolve, so a name lookup that hangs also runs into the connect time-out.
  arm_tick();
  // With neither a port nor a host the socket still opens; each queued datagram must then carry
  // its own endpoint.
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

void client_net<udp>::stop_in_loop() {
  boost::system::error_code ec;
  if (socket_.is_open()) {
    // Cleared before the close, so a handler that the close wakes does not use the socket again.
    usable_ = false;
    socket_.shutdown(udp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  if (tick_pending_) timer_.cancel();
  resolver_.cancel();
}

void client_net<udp>::on_resolve(const boost::system::error_code& ec, const udp::resolver::results_type& r) {
  // Time spent on the lookup is not charged to the connect phase that follows.
  idle_ms_ = 0;
  if (!is_running()) return;
  if (ec || r.empty() || !usable_) return fail("<async_resolve> err", ec);
  remote_endpoint_ = r.begin()->endpoint();
  open_socket();
}

void client_net<udp>::open_socket() {
  boost::system::error_code ec;
  // A socket already bound by udp_bind_first is kept, together with its port.
  if (!bound_) {
    // The family follows the remote endpoint, so local_endpoint_ must be of the same family for
    // the bind to succeed.
    socket_.open(remote_endpoint_.address().is_v4() ? udp::v4() : udp::v6(), ec);
    if (ec) return fail("open error", ec);
    socket_.bind(local_endpoint_, ec);
    if (ec) return fail("bind error", ec);
    bound_ = true;
    // Read back from the socket, because a bind to port 0 lets the system choose the port.
    local_port_ = socket_.local_endpoint(ec).port();
  }
  if (host_ == "255.255.255.255") {
    // The system refuses datagrams to the broadcast address on a socket without this option. The
    // test is on the text of host_, not on the endpoint.
    socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) return fail("set broadcast error", ec);
  } else if (remote_endpoint_.address().is_v4() && remote_endpoint_.address().to_v4().is_multicast()) {
    // An IPv6 local endpoint cannot join an IPv4 group: refused with a stop.
    if (!local_endpoint_.address().is_v4()) return fail("join_group error");
    const auto group = remote_endpoint_.address().to_v4();
    const auto local = local_endpoint_.address().to_v4();
    socket_.set_option(boost::asio::ip::multicast::join_group(group, local), ec);
    if (ec) return fail("join_group error", ec);
    // Joining only concerns reception. This sends the group's traffic out through the same local
    // interface, and the next option keeps the host's own datagrams from being looped back.
    socket_.set_option(boost::asio::ip::multicast::outbound_interface(local), ec);
    if (ec) return fail("outbound_interface error", ec);
    socket_.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
    if (ec) return fail("enable_loopback error", ec);
  } else if (remote_endpoint_.address().is_v6() && remote_endpoint_.address().is_multicast()) {
    return fail("join_group error");
  }
  start_session({}, kAllOnes);
}

void client_net<udp>::start_session(const boost::system::error_code& ec, size_t n) {
  // The derived class's unpackers run in here: nothing they throw may end the I/O thread.
  try {
    start_session_udp(ec, n);
  } catch (const std::exception&) {
    // Set before the stop, so a late completion finds the ended state and arms nothing.
    state_ = receive_state::ended;
    fail("<unpacker> err", {}, -1);
  }
}

// Link-local IPv6 addresses are only unique per interface: the same address and port under scope 1
// and scope 2 are two different senders.
static bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.address().is_v6() && b.address().is_v6())
    return a.address().to_v6() == b.address().to_v6() &&
           a.address().to_v6().scope_id() == b.address().to_v6().scope_id() && a.port() == b.port();
  return a == b;
}

// state_ tells what the completion means. Each pass handles one event and arms the next receive at
// its end, so a single receive is outstanding at a time.
void client_net<udp>::start_session_udp(const boost::system::error_code& ec, size_t n) {
  if (!is_running()) return;
  if (ec || !usable_) {
    // source_endpoint_ still holds the last recorded sender. If that was port 6000 while the
    // remote is port 5000 on the same host, the error is passed over and receiving goes on. Before
    // any datagram and without a remote, both are still the zero endpoint, which compares equal
    // and stops the client.
    if (!usable_ || same_endpoint(source_endpoint_, remote_endpoint_)) return fail("<start_session> err", ec);
    // A failure that concerns another sender (an ICMP answer to an earlier datagram). Batch
    // mode waits for readability again, so no datagram is received outside a record.
    if (batch_receive_)
      wait_readable();
    else
      receive_one(false);
    return;
  }
  switch (state_) {
    case receive_state::first_entry: {
      // The status has to change before packer runs, since send_in_loop drops whatever is queued
      // before the client is connected.
      if (process_net_status(success) != 0) {
        state_ = receive_state::ended;
        return;
      }
      buffer b;
      if (packer(b) != 0) {
        state_ = receive_state::ended;
        return fail("buffer <packer> err");
      }
      if (b.readable_bytes() != 0) send_in_loop(std::move(b));
      break;
    }
    case receive_state::wait_datagram: {
      recv_buf_.update_write_index(n);
      bool activity = false;
      const int r = unpacker(recv_buf_, activity, source_endpoint_);
      if (r != 0) {
        state_ = receive_state::ended;
        return fail("<unpacker> err", {}, r);
      }
      // Only the unpacker decides what counts as a sign of life, so unrelated datagrams need not
      // keep the session open.
      if (activity) idle_ms_ = 0;
      break;
    }
    case receive_state::wait_readable: {
      if (!drain()) return;
      if (recv_buf_.readable_bytes() != 0) {
        bool activity = false;
        const int r = unpacker_buffers(recv_buf_, activity);
        if (r != 0) {
          state_ = receive_state::ended;
          return fail("<unpacker> err", {}, r);
        }
        if (activity) idle_ms_ = 0;
      }
      break;
    }
    case receive_state::ended:
      return;
  }
  // The calls above may have stopped the client; no new receive may be armed then.
  if (!is_running()) return;
  arm_receive();
}

bool client_net<udp>::ensure_room() {
  if (recv_buf_.writeable_bytes() >= recv_low_mark_) return true;
  // With the defaults, less than 32768 free bytes asks for 131072 more. Once over 8257536 bytes
  // lie unread, that would pass the 8 MiB cap and the client stops instead.
  if (recv_buf_.readable_bytes() + recv_growth_ > kReceiveCap || recv_buf_.ensure_writable_bytes(recv_growth_) != 0) {
    state_ = receive_state::ended;
    fail("buffer <resize> err");
    return false;
  }
  return true;
}

void client_net<udp>::arm_receive() {
  if (batch_receive_) {
    if (!nonblocking_) {
      boost::system::error_code ec;
      // drain reads until nothing is left; on a blocking socket its last read would hold up the
      // I/O thread.
      socket_.non_blocking(true, ec);
      nonblocking_ = true;
    }
    wait_readable();
    return;
  }
  if (!ensure_room()) return;
  receive_one(true);
}

void client_net<udp>::wait_readable() {
  state_ = receive_state::wait_readable;
  auto self = self_ptr();
  socket_.async_wait(udp::socket::wait_read,
                     [self](const boost::system::error_code& ec) { self->start_session(ec, kAllOnes); });
}

// The kernel writes straight into recv_buf_ and source_endpoint_, so neither may be changed until
// the handler has run. A retry passes false because the state is already right.
void client_net<udp>::receive_one(bool set_state) {
  if (set_state) state_ = receive_state::wait_datagram;
  auto self = self_ptr();
  socket_.async_receive_from(boost::asio::buffer(recv_buf_.begin_write(), recv_buf_.writeable_bytes()),
                             source_endpoint_,
                             [self](const boost::system::error_code& ec, size_t n) { self->start_session(ec, n); });
}

// Batch record, integers in the machine's byte order: 8 zero bytes, u32 28, the sender's socket
// address zero-filled to 28 bytes, u32 n, then the n bytes of the datagram.
bool client_net<udp>::drain() {
  for (;;) {
    if (!ensure_room()) return false;
    if (recv_buf_.writeable_bytes() <= record_head_size_) break;
    uint8_t* rec = recv_buf_.begin_write();
    boost::system::error_code ec;
    const size_t n = socket_.receive_from(
        boost::asio::buffer(rec + record_head_size_, recv_buf_.writeable_bytes() - record_head_size_), source_endpoint_,
        0, ec);
    // An empty queue shows up here as an error and is the usual end of the batch; other errors end
    // it as well, without stopping the client.
    if (ec || n == 0) break;
    std::memset(rec, 0, kRecordHead);
    const uint32_t addr_size = 28;
    std::memcpy(rec + 8, &addr_size, 4);
    // An IPv4 socket address takes 16 bytes, offsets 12 to 27, and the zeroing above leaves 28 to
    // 39 clear. IPv6 fills all 28 bytes.
    std::memcpy(rec + 12, source_endpoint_.data(), std::min<size_t>(source_endpoint_.size(), 28));
    const uint32_t len = static_cast<uint32_t>(n);
    std::memcpy(rec + 40, &len, 4);
    recv_buf_.update_write_index(record_head_size_ + n);
    // A flood never grows one readiness event's buffer past its cap.
    if (recv_buf_.readable_bytes() >= kReceiveCap / 2) break;
  }
  return true;
}

// A datagram that cannot be queued is dropped without notice to the caller.
void client_net<udp>::send_in_loop(buffer&& b) {
  if (!is_running()) return;
  const uint32_t s = status();
  if ((s != success && s != send_ready) || b.readable_bytes() == 0) return;
  if (queued_bytes_ + b.readable_bytes() > kSendQueueCap) return;  // the datagram path may lose it
  queued_bytes_ += b.readable_bytes();
  send_buf_.push_back(std::move(b));
  // kAllOnes says that nothing was sent yet. When a send is in flight, its completion takes the
  // new datagram instead.
  if (!sending_) handle_send({}, kAllOnes);
}

// Serves both the kick-off and each completion. The datagram in flight stays at the front of the
// queue until it completes, because the socket reads from its memory.
void client_net<udp>::handle_send(const boost::system::error_code& ec, size_t n) {
  sending_ = false;
  if (!is_running()) return;
  if (ec || !usable_) return fail("<handle_send> err", ec);
  if (send_buf_.empty()) return;
  if (n != kAllOnes) {
    queued_bytes_ -= send_buf_.front().readable_bytes();
    send_buf_.pop_front();
    if (send_buf_.empty()) return;
  }
  buffer& front = send_buf_.front();
  udp::endpoint to;
  // An endpoint set on the datagram itself wins over the client's remote; port 0 means not set.
  if (front.endpoint.port() != 0)
    to = front.endpoint;
  else if (remote_endpoint_.port() != 0)
    to = remote_endpoint_;
  else
    return fail("udp send addr empty");
  sending_ = true;
  auto self = self_ptr();
  socket_.async_send_to(boost::asio::buffer(front.peek(), front.readable_bytes()), to,
                        [self](const boost::system::error_code& e, size_t m) { self->handle_send(e, m); });
}

void client_net<udp>::arm_tick() {
  tick_pending_ = true;
  timer_.expires_after(std::chrono::milliseconds(1000));
  auto self = self_ptr();
  timer_.async_wait([self](const boost::system::error_code& ec) {
    try {
      self->handle_timer(ec);
    } catch (const std::exception&) {
      self->fail("packer_heart_beat error");
    }
  });
}

void client_net<udp>::handle_timer(const boost::system::error_code& ec) {
  tick_pending_ = false;
  if (!is_running()) return;
  if (ec || !usable_) return fail("<handle_timer> err", ec);
  idle_ms_ += 1000;
  tick_ms_ += 1000;
  const uint32_t s = status();
  if (s == success || s == send_ready) {
    // Counted in whole ticks: with the default of 25000 the stop comes at the 26th silent second,
    // not the 25th.
    if (idle_ms_ > recv_timeout_) return fail("recv_time_out");
    // tick_ms_ grows in steps of 1000, so an interval should be a multiple of that: 2500 would
    // only match every 5000 ms.
    if (heartbeat_interval_ != 0 && tick_ms_ % heartbeat_interval_ == 0) {
      buffer b;
      if (packer_heart_beat(b) != 0) return fail("packer_heart_beat error");
      if (b.readable_bytes() != 0) send_in_loop(std::move(b));
    }
  } else if (idle_ms_ > connect_timeout_) {
    return fail("conn_time_out");
  }
  arm_tick();
}

uint16_t client_net<udp>::udp_bind_first(uint16_t port) {
  auto fn = [this, port]() -> uint16_t {
    if (bound_) return 0;
    boost::system::error_code ec;
    local_endpoint_.port(port);
    socket_.open(local_endpoint_.protocol(), ec);
    if (ec) return 0;
    socket_.bind(local_endpoint_, ec);
    if (ec) {
      // Closed again so that a later open_socket can open the socket anew; opening an open one is
      // an error.
      socket_.close(ec);
      return 0;
    }
    bound_ = true;
    local_port_ = socket_.local_endpoint(ec).port();
    return local_port_;
  };
  uint16_t bound = 0;
  if (!ctx().run_and_wait([&] { bound = fn(); })) return 0;
  return bound;
}

uint16_t client_net<udp>::force_close_socket() {
  ctx().sync_post(
      [this] {
        if (socket_.is_open()) {
          // A client still running after this stops at its next handler, at the latest on the
          // following tick.
          usable_ = false;
          boost::system::error_code ec;
          socket_.shutdown(udp::socket::shutdown_both, ec);
          socket_.close(ec);
        }
      },
      "force_close_socket", __LINE__);
  const uint16_t p = local_port_;
  local_port_ = 0;
  return p;
}

}  // namespace wz_p2p_v1
