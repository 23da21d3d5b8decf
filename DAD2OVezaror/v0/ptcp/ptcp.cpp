/*
 * Drives one engine from an I/O timer and turns its callbacks into channel states for the user.
 * up_clock asks the engine for its next delay and arms the timer; on_timeout runs the engine's
 * clock and calls up_clock again, so the loop keeps itself going until the engine reports 0 or the
 * channel dies. Segments go straight from the engine to the send callback. close_ sets _dead,
 * which the timer and the engine's events check first, so late ones do nothing.
 */
#include "ptcp.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "ptcp_log.h"

namespace wz_ptcp_v0 {

ptcp::ptcp(boost::asio::io_context& io, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
           send_cb_type send_cb, notify_cb_type notify_cb, PseudoTcp::clock_fn now)
    : channel_core(ptcp_route(), conv, this, conv, now),
      io_(io),
      _timer(io),
      now_(std::move(now)),
      _send_cb(std::move(send_cb)),
      _notify_cb(std::move(notify_cb)) {
  // These values must be in place before applyMtu puts them into effect.
  engine_.set_head_size(head_size);
  engine_.set_mtu_advise(mtu);
  engine_.set_sd_limit(sd_limit);
  engine_.applyMtu();
  PTCP0_ELOG("mtu={}, sd_limit={}, head_size={}", mtu, sd_limit, head_size);
}

ptcp::~ptcp() { PTCP0_ELOG("~ptcp"); }

int ptcp::connect() {
  if (_dead) return -1;
  if (engine_.Connect() != 0) {
    PTCP0_ELOG("connect err");
    return -1;
  }
  _conn_state = ptcp_state::CONNECTING;
  up_clock();
  return 0;
}

void ptcp::notify_user(ptcp_state s) {
  if (_notify_cb) _notify_cb(conv_, s);
}

void ptcp::up_clock() {
  if (_dead) return;
  if (_timer_pending) {
    _timer.cancel();
    _timer_pending = false;
  }
  // Cancelling cannot recall a handler that is already queued. If it was armed with generation 5,
  // the count is now 6 and on_timeout drops it.
  ++_timer_gen;
  int32_t timeout = 0;
  (void)engine_.clock_check(now_(), timeout);
  if (timeout < 0) {
    PTCP0_ELOG("timeout = 0 timeout = 0 timeout = 0");
    timeout = 0;
  } else if (timeout == 0) {
    return;  // the engine closed itself
  }
  _timer.expires_after(std::chrono::milliseconds(timeout));
  _timer_pending = true;
  // The error code is ignored because a cancelled wait also lands in on_timeout, where the
  // generation or _dead turns it away.
  _timer.async_wait([self = shared_from_this(), gen = _timer_gen](const boost::system::error_code&) {
    self->on_timeout(gen);
  });
}

void ptcp::on_timeout(uint64_t generation) {
  if (_dead || generation != _timer_gen) return;
  _timer_pending = false;
  // Runs on the I/O thread: nothing thrown here may end it; the channel gives up instead.
  try {
    // The engine may close the channel in this call; up_clock then sees _dead and arms nothing.
    engine_.NotifyClock(now_());
    up_clock();
  } catch (const std::exception& e) {
    PTCP0_ELOG("clock: {}", e.what());
    close_();
  }
}

void ptcp::OnTcpOpened() {
  if (_dead) return;
  up_clock();
  _conn_state = ptcp_state::OPENED;
  notify_user(ptcp_state::OPENED);
}

// Readability is merged into the write side's state, WRITING becoming READWRITING, so an
// unfinished write is not forgotten. The user is told READABLE in each case.
void ptcp::OnTcpReadable() {
  if (_dead) return;
  if (_conn_state == ptcp_state::WRITING)
    _conn_state = ptcp_state::READWRITING;
  else if (_conn_state == ptcp_state::WRITEABLE)
    _conn_state = ptcp_state::READWRITE;
  else if (!wz_ptcp::has_reads(_conn_state))
    _conn_state = ptcp_state::READABLE;
  notify_user(ptcp_state::READABLE);
}

void ptcp::OnTcpWritable() {
  if (_dead) return;
  resume_write();
}

void ptcp::OnTcpClosed() {
  if (_dead) return;
  PTCP0_ELOG("OnTcpClosed_(state={})", short_text(_conn_state));
  _conn_state = ptcp_state::CLOSED;
  close_();
}

void ptcp::OnClockChanged() {
  if (_dead) return;
  up_clock();
}

// WR_SUCCESS means handed to the callback, not delivered. The completion is left empty here.
IPseudoTcpNotify::WriteResult ptcp::TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) {
  if (!outlet_open(_send_cb)) return WR_FAIL;
  _send_cb(segment, send_complete_type{}, is_syn);
  return WR_SUCCESS;
}

// Runs once, guarded by _dead, and sends no segment. CLOSED is posted with the callback moved into
// the handler, so the user hears it after the current call has unwound, even if the channel is
// gone by then.
void ptcp::close_() {
  if (_dead) return;
  PTCP0_ELOG("ptcp_io close");
  _dead = true;
  _conn_state = ptcp_state::CLOSED;
  if (_notify_cb) boost::asio::post(io_, [cb = std::move(_notify_cb), conv = conv_] { cb(conv, ptcp_state::CLOSED); });
  _notify_cb = nullptr;
  _send_cb = nullptr;
  _send_buf.clear();
  if (_timer_pending) {
    _timer.cancel();
    _timer_pending = false;
  }
}

}  // namespace wz_ptcp_v0
