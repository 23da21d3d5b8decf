/*
 * Drives one engine from timer expiries and user calls, and turns the engine's callbacks into a
 * visible state and posted notices. The clock is a loop: up_clock asks clock_check for a delay and
 * arms the timer, the expiry runs NotifyClock in on_timeout, and up_clock follows again. Datagrams
 * leave the engine through TcpWritePacket into the send callbacks, which have to be set before
 * connect or they are refused. The paths share _conn_state and _dead, and OnTcpClosed puts both in
 * their final state.
 */
#include "ptcp.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp {

ptcp::ptcp(boost::asio::io_context& io, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
           uint16_t head_size, notify_cb_type notify_cb, nodata_cb_type nodata_cb)
    : channel_core(ptcp_route(), conv, this, conv, steady_now_ms, zero_copy),
      io_(io),
      _timer(io),
      _notify_cb(std::move(notify_cb)),
      _nodata_cb(zero_copy ? std::move(nodata_cb) : nodata_cb_type{}),
      _0cp(zero_copy) {
  PTCP_ELOG("mtu={}, sd_limit={}, head_size={}, mode={}", mtu, sd_limit, head_size, zero_copy ? "0cp" : "1cp");
  // Head size, MTU and send limit go in first, because updateMss works from the values set so far.
  engine_.set_head_size(head_size);
  engine_.set_mtu(mtu);
  engine_.set_sd_limit(sd_limit);
  engine_.updateMss();
}

int ptcp::send_packets(const packet_batch& packets) {
  if (_dead || !_0cp || _conn_state >= ptcp_state::CLOSING) return -1;
  return engine_.SendPackets(packets);
}

ptcp::~ptcp() = default;

int ptcp::connect() {
  const int r = engine_.Connect();
  if (r < 0) PTCP_ELOG("connect err");
  return r;
}


int ptcp::send(const uint8_t* data, uint32_t len, bool resume) {
  const auto t0 = steady_now_ms();
  const int result = channel_core::send(data, len, resume, false);
  const auto took = steady_now_ms() - t0;
  if (took >= 101) PTCP_ELOG("t={}", took);
  return result;
}

void ptcp::notify_user(ptcp_state s) {
  if (!_notify_cb) return;
  // Posting a copy keeps user code from running inside the engine and lets OnTcpClosed clear
  // _notify_cb while its last notice is still queued.
  boost::asio::post(io_, [cb = _notify_cb, conv = conv_, s] { cb(conv, s); });
}

void ptcp::up_clock(int32_t last_timeout, uint32_t last_una) {
  _timer.cancel();
  int32_t delay = 0;
  // clock_check can send, and a rearm request raised by that would enter up_clock again.
  // OnTcpRearmClock drops such requests while this is set.
  in_clock_check_ = true;
  (void)engine_.clock_check(steady_now_ms(), delay);
  in_clock_check_ = false;
  // Advanced even when no timer is armed. Cancelling cannot recall a handler already queued, so
  // one that carries generation 5 finds 6 here and does nothing.
  ++_timer_seq;
  if (delay == 0) return;
  if (delay < 0) {
    PTCP_ELOG("timeout = 0, last_timeout={}, last_una={}", last_timeout, last_una);
    delay = 0;
  }
  _timer.expires_after(std::chrono::milliseconds(delay));
  _timer.async_wait([self = shared_from_this(), gen = _timer_seq, delay, last_una](const boost::system::error_code&) {
    self->on_timeout(gen, delay, last_una);
  });
}

void ptcp::on_timeout(uint64_t generation, int32_t timeout, uint32_t una) {
  if (_dead || generation != _timer_seq) return;
  try {
    engine_.NotifyClock(steady_now_ms());
    // NotifyClock may have closed the channel, and a dead one must not arm the timer again.
    if (_dead) return;
    up_clock(timeout, una);
  } catch (const std::exception& e) {
    // A clock run that cannot allocate must not end the I/O thread; the channel gives up.
    PTCP_ELOG("clock: {}", e.what());
    if (!_dead) engine_.Close(true);
  }
}

void ptcp::OnTcpOpened() {
  up_clock(0, 0);
  _conn_state = ptcp_state::OPENED;
  notify_user(ptcp_state::OPENED);
  // Set only in 0cp mode, so such a user is asked for data at opening as well as whenever the
  // buffer drains.
  if (_nodata_cb) _nodata_cb(conv_);
}

void ptcp::OnTcpReadReady() {
  // Readability is merged into the write side: WRITING becomes READWRITING, so a partly accepted
  // message is not forgotten. CLOSING and later states are left alone.
  switch (_conn_state) {
    case ptcp_state::OPENED:
    case ptcp_state::WRITEABLE:
    case ptcp_state::READWRITE: _conn_state = ptcp_state::READWRITE; break;
    case ptcp_state::WRITING:
    case ptcp_state::READWRITING: _conn_state = ptcp_state::READWRITING; break;
    default:
      if (_conn_state < ptcp_state::CLOSING) _conn_state = ptcp_state::READABLE;
      break;
  }
  notify_user(ptcp_state::READABLE);
}

void ptcp::OnTcpWriteReady() {
  // In 0cp the channel keeps no remainder to resume, so the user is told directly. In 1cp the rest
  // of a pending message goes first.
  if (_0cp) {
    if (_conn_state >= ptcp_state::CLOSING) return;
    _conn_state = written_state(_conn_state);
    notify_user(ptcp_state::WRITEABLE);
    return;
  }
  resume_write();
}

void ptcp::OnTcpNoData() {
  if (!_dead && _nodata_cb) _nodata_cb(conv_);
}

void ptcp::OnTcpClosed() {
  PTCP_ELOG("OnTcpClosed_(state={})", short_text(_conn_state));
  _conn_state = ptcp_state::CLOSED;
  if (_dead) return;
  _dead = true;
  // Has to come before _notify_cb is cleared, or notify_user would return without posting. A
  // second call stops at the _dead test, so CLOSED is posted once.
  notify_user(ptcp_state::CLOSED);
  _notify_cb = nullptr;
  _send_cb = nullptr;
  _send_cb_0cp = nullptr;
  _send_buf.clear();
  _timer.cancel();
}

void ptcp::OnTcpRearmClock(uint32_t snd_una) {
  if (_dead || in_clock_check_) return;
  up_clock(0, snd_una);
}

write_result ptcp::TcpWritePacket(const packet_batch& packets, bool ack_only) {
  if (!outlet_open(_send_cb_0cp)) return WR_FAILED;
  // The completion is empty here, because the outlet installed by ptcp_io supplies its own.
  _send_cb_0cp(packets, send_complete_type{}, ack_only);
  return WR_OK;
}

write_result ptcp::TcpWritePacket(const hl::shared_buffer& datagram) {
  if (!outlet_open(_send_cb)) return WR_FAILED;
  _send_cb(datagram, send_complete_type{});
  return WR_OK;
}

}  // namespace wz_ptcp
