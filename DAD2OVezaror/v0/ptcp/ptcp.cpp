#include "ptcp.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "ptcp_log.h"

namespace wz_ptcp_v0 {

uint32_t steady_now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {
bool readable(ptcp_state s) { return s >= ptcp_state::READABLE && s <= ptcp_state::READWRITE; }
}  // namespace

ptcp::ptcp(boost::asio::io_context& io, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
           send_cb_type send_cb, notify_cb_type notify_cb, PseudoTcp::clock_fn now)
    : conv_(conv),
      _tcp(this, conv, now),
      io_(io),
      _timer(io),
      now_(std::move(now)),
      _send_cb(std::move(send_cb)),
      _notify_cb(std::move(notify_cb)) {
  _tcp.set_head_size(head_size);
  _tcp.set_mtu_advise(mtu);
  _tcp.set_sd_limit(sd_limit);
  _tcp.applyMtu();
  PTCP0_ELOG("mtu={}, sd_limit={}, head_size={}", mtu, sd_limit, head_size);
}

ptcp::~ptcp() { PTCP0_ELOG("~ptcp"); }

int ptcp::connect() {
  if (_dead) return -1;
  if (_tcp.Connect() != 0) {
    PTCP0_ELOG("connect err");
    return -1;
  }
  _conn_state = ptcp_state::CONNECTING;
  up_clock();
  return 0;
}

int ptcp::notify_packet(const uint8_t* data, size_t len) {
  if (_dead) return -1;
  if (!_tcp.NotifyPacket(data, len)) {
    PTCP0_ELOG("recv err");
    return -1;
  }
  return 0;
}

void ptcp::close(bool force) {
  if (_dead) return;
  if (_conn_state >= ptcp_state::CLOSING) {
    PTCP0_ELOG("_conn_state={}", short_text(_conn_state));
    return;
  }
  _conn_state = ptcp_state::CLOSING;
  // The caller's pending buffer is not read after a close (its owner drops it with the
  // channel): a graceful close drains only what the engine has queued.
  _send_buf = {};
  _tcp.Close(force);
}

int ptcp::send(const uint8_t* data, uint32_t len, bool resume) {
  if (_dead) return -1;
  if (!resume) {
    if (_conn_state >= ptcp_state::CLOSING) {
      PTCP0_ELOG("_conn_state({}) >= ptcp_state::CLOSING", static_cast<int>(_conn_state));
      return -1;
    }
    if (_send_buf.total_len != 0) {
      PTCP0_ELOG("_send_buf.total_len={}", _send_buf.total_len);
      return -1;
    }
    if (data == nullptr && len != 0) return -1;
    _send_buf.data = data;
    _send_buf.total_len = len;
    _send_buf.sent = 0;
    if (len != 0 && _tcp.sbuf_free() == 0) {
      _tcp.set_write_enable();
      _conn_state = _conn_state < ptcp_state::READABLE ? ptcp_state::WRITING : ptcp_state::READWRITING;
      return 0;
    }
  }
  const uint32_t mss = _tcp.mss();
  while (_send_buf.sent < _send_buf.total_len) {
    const uint32_t rest = _send_buf.total_len - _send_buf.sent;
    const uint32_t free = _tcp.sbuf_free();
    if (free < rest && free < mss) break;
    const uint32_t piece = std::min(mss, rest);
    if (_tcp.Send(_send_buf.data + _send_buf.sent, piece) < 1) break;
    _send_buf.sent += piece;
    if (_dead) return -1;
  }
  if (_send_buf.sent < _send_buf.total_len) {
    _tcp.set_write_enable();
    _conn_state = readable(_conn_state) ? ptcp_state::READWRITING : ptcp_state::WRITING;
    return 0;
  }
  _send_buf = {};
  if (_conn_state < ptcp_state::CLOSING) {
    _conn_state = readable(_conn_state) ? ptcp_state::READWRITE : ptcp_state::WRITEABLE;
    notify(ptcp_state::WRITEABLE);
  }
  return 1;
}

void ptcp::notify(ptcp_state s) {
  if (_notify_cb) _notify_cb(conv_, s);
}

void ptcp::up_clock() {
  if (_dead) return;
  if (_timer_pending) {
    _timer.cancel();
    _timer_pending = false;
  }
  ++_timer_gen;
  int32_t timeout = 0;
  (void)_tcp.clock_check(now_(), timeout);
  if (timeout < 0) {
    PTCP0_ELOG("timeout = 0 timeout = 0 timeout = 0");
    timeout = 0;
  } else if (timeout == 0) {
    return;  // the engine closed itself
  }
  _timer.expires_after(std::chrono::milliseconds(timeout));
  _timer_pending = true;
  _timer.async_wait([self = shared_from_this(), gen = _timer_gen](const boost::system::error_code&) {
    self->on_timeout(gen);
  });
}

void ptcp::on_timeout(uint64_t generation) {
  if (_dead || generation != _timer_gen) return;
  _timer_pending = false;
  // Runs on the I/O thread: nothing thrown here may end it; the channel gives up instead.
  try {
    _tcp.NotifyClock(now_());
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
  notify(ptcp_state::OPENED);
}

void ptcp::OnTcpReadable() {
  if (_dead) return;
  if (_conn_state == ptcp_state::WRITING)
    _conn_state = ptcp_state::READWRITING;
  else if (_conn_state == ptcp_state::WRITEABLE)
    _conn_state = ptcp_state::READWRITE;
  else if (!readable(_conn_state))
    _conn_state = ptcp_state::READABLE;
  notify(ptcp_state::READABLE);
}

void ptcp::OnTcpWritable() {
  if (_dead) return;
  if (_send_buf.total_len != 0 && _send_buf.sent < _send_buf.total_len) (void)send(nullptr, 0, true);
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

IPseudoTcpNotify::WriteResult ptcp::TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) {
  if (_dead) {
    PTCP0_ELOG("dead");
    return WR_FAIL;
  }
  if (!_send_cb) {
    PTCP0_ELOG("_send_cb=NULL");
    return WR_FAIL;
  }
  _send_cb(segment, send_complete_type{}, is_syn);
  return WR_SUCCESS;
}

void ptcp::close_() {
  if (_dead) return;
  PTCP0_ELOG("ptcp_io close");
  _dead = true;
  _conn_state = ptcp_state::CLOSED;
  if (_notify_cb) boost::asio::post(io_, [cb = std::move(_notify_cb), conv = conv_] { cb(conv, ptcp_state::CLOSED); });
  _notify_cb = nullptr;
  _send_cb = nullptr;
  _send_buf = {};
  if (_timer_pending) {
    _timer.cancel();
    _timer_pending = false;
  }
}

}  // namespace wz_ptcp_v0
