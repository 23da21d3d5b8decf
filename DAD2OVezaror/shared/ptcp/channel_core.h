// wz_ptcp::channel_core: what a pseudo-TCP channel of either generation does around its engine:
// the engine itself, the state its user sees, the user's pending write fed to the engine one
// segment at a time, the received segments, closing, and the checks before a segment goes to
// the outlet. Each generation's ptcp keeps its clock, its outlets and its notifications (the
// hook notify_user). Used on the I/O context's thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "shared/ptcp/channel_table.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/ptcp_state.h"

// A line of the channel under the step name `op` (the macro ends with this header).
#define PTCP_CHANNEL_LOG(op, fmtstr, ...) PTCP_ROUTE_LOG(log_, op, fmtstr __VA_OPT__(, ) __VA_ARGS__)

namespace wz_ptcp {

// The monotonic clock in milliseconds, truncated to 32 bits.
inline uint32_t steady_now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A user's state while a write is partly queued, and once it is all queued.
inline ptcp_state writing_state(ptcp_state s) { return has_reads(s) ? ptcp_state::READWRITING : ptcp_state::WRITING; }
inline ptcp_state written_state(ptcp_state s) { return has_reads(s) ? ptcp_state::READWRITE : ptcp_state::WRITEABLE; }

// The user's buffer being queued: its bytes stay the user's until all are queued or the
// channel closes.
class pending_write {
 public:
  void start(const uint8_t* data, uint32_t len) {
    data_ = data;
    total_ = len;
    sent_ = 0;
  }
  void clear() { *this = pending_write{}; }
  uint32_t total() const { return total_; }
  bool unfinished() const { return sent_ < total_; }

  // Hands the engine pieces of at most one MSS while its ring has room for the next piece (or
  // for the whole rest). False when the channel ended under a piece (`ended()`).
  template <class Engine, class Ended>
  bool feed(Engine& engine, Ended ended) {
    const uint32_t mss = engine.mss();
    while (sent_ < total_) {
      const uint32_t rest = total_ - sent_;
      const uint32_t free = engine.sbuf_free();
      if (free < rest && free < mss) break;
      const uint32_t piece = std::min(mss, rest);
      if (engine.Send(data_ + sent_, piece) < 1) break;
      sent_ += piece;
      if (ended()) return false;
    }
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t total_ = 0;
  uint32_t sent_ = 0;
};

template <class Engine>
class channel_core {
 public:
  channel_core(const channel_core&) = delete;
  channel_core& operator=(const channel_core&) = delete;

  // Queues a user buffer in pieces of at most one MSS: 1 all queued (WRITEABLE is notified), 0
  // partly (the rest follows as room comes free), -1 refused. `empty_ok` takes a zero-length
  // buffer as all queued.
  int send(const uint8_t* data, uint32_t len, bool resume, bool empty_ok) {
    if (_dead) return -1;
    if (!resume) {
      if (_conn_state >= ptcp_state::CLOSING) {
        PTCP_CHANNEL_LOG("send", "_conn_state({}) >= ptcp_state::CLOSING", static_cast<int>(_conn_state));
        return -1;
      }
      if (_send_buf.total() != 0) {
        PTCP_CHANNEL_LOG("send", "_send_buf.total_len={}", _send_buf.total());
        return -1;
      }
      const bool empty = data == nullptr || len == 0;
      if (empty_ok ? data == nullptr && len != 0 : empty) return -1;
      _send_buf.start(data, len);
      if (len != 0 && engine_.sbuf_free() == 0) {
        engine_.set_write_enable();
        _conn_state = writing_state(_conn_state);
        return 0;
      }
    }
    if (!_send_buf.feed(engine_, [this] { return _dead; })) return -1;
    if (_send_buf.unfinished()) {
      engine_.set_write_enable();
      _conn_state = writing_state(_conn_state);
      return 0;
    }
    _send_buf.clear();
    if (_conn_state < ptcp_state::CLOSING) {
      _conn_state = written_state(_conn_state);
      notify_user(ptcp_state::WRITEABLE);
    }
    return 1;
  }

  // Marks the channel CLOSING and closes its engine; a graceful close drains what the engine
  // has queued. The user's pending buffer is dropped here and never read again.
  void close(bool force) {
    if (_dead) return;
    if (_conn_state >= ptcp_state::CLOSING) {
      PTCP_CHANNEL_LOG("close", "_conn_state={}", short_text(_conn_state));
      return;
    }
    _conn_state = ptcp_state::CLOSING;
    _send_buf.clear();
    engine_.Close(force);
  }

  int notify_packet(const uint8_t* data, size_t len) {
    if (_dead) return -1;
    if (!engine_.NotifyPacket(data, len)) {
      PTCP_CHANNEL_LOG("notify_packet", "recv err");
      return -1;
    }
    return 0;
  }

  ptcp_state get_state() const { return _conn_state; }
  void set_state(ptcp_state s) { _conn_state = s; }
  Engine& engine() { return engine_; }
  bool dead() const { return _dead; }
  uint32_t conv() const { return conv_; }

 protected:
  template <class... EngineArgs>
  channel_core(const log_route& log, uint32_t conv, EngineArgs&&... engine_args)
      : log_(log), conv_(conv), engine_(std::forward<EngineArgs>(engine_args)...) {}
  ~channel_core() = default;

  // A state change for the user.
  virtual void notify_user(ptcp_state s) = 0;

  // The engine may write again: the rest of the user's buffer follows.
  void resume_write() {
    if (_send_buf.total() != 0 && _send_buf.unfinished()) (void)send(nullptr, 0, true, false);
  }
  // A segment may go to the outlet `cb`: the channel lives and has one.
  template <class Outlet>
  bool outlet_open(const Outlet& cb) const {
    if (_dead) {
      PTCP_CHANNEL_LOG("TcpWritePacket", "dead");
      return false;
    }
    if (!cb) {
      PTCP_CHANNEL_LOG("TcpWritePacket", "_send_cb=NULL");
      return false;
    }
    return true;
  }

  const log_route& log_;
  bool _dead = false;
  uint32_t conv_;
  Engine engine_;
  ptcp_state _conn_state = ptcp_state::INIT;
  pending_write _send_buf;
};

}  // namespace wz_ptcp

#undef PTCP_CHANNEL_LOG
