// wz_ptcp::mux_core: what the pseudo-TCP multiplexer of either generation does around its channel
// table: the running/stopping/stopped state, claiming ids for new channels, the user's access to
// a channel (which claims a passive one), reading, stopping, the channels' closing events and the
// guard around received datagrams. Each generation's ptcp_io keeps its channel construction, its
// passive-open rule, its outlets and its send completions, and fills the hooks below. Used on
// the I/O context's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "shared/ptcp/channel_table.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/ptcp_state.h"

// A line of the multiplexer under the step name `op` (the macro ends with this header).
#define PTCP_MUX_LOG(op, fmtstr, ...) PTCP_ROUTE_MLOG(log_, op, fmtstr __VA_OPT__(, ) __VA_ARGS__)

namespace wz_ptcp {

template <class Channel>
class mux_core {
 public:
  enum : uint8_t { RUNNING = 0, STOPPING = 1, STOPPED = 2 };
  static constexpr size_t kMaxChannels = wz_ptcp::kMaxChannels;
  static constexpr size_t kMaxUnclaimedPassive = wz_ptcp::kMaxUnclaimedPassive;
  using packet_list = std::vector<std::pair<const uint8_t*, size_t>>;
  using channel_ptr = std::shared_ptr<Channel>;
  using user_notify = std::function<void(uint32_t conv, ptcp_state state)>;

  mux_core(const mux_core&) = delete;
  mux_core& operator=(const mux_core&) = delete;

  size_t channel_count() const { return _ptcps.size(); }
  channel_ptr channel(uint32_t conv) const { return _ptcps.find(conv); }
  size_t unclaimed_passive() const { return _ptcps.unclaimed(); }

  // Each received datagram (or batch) to its channel. Called from the path's receive handler:
  // nothing thrown here may end its I/O thread.
  void notify_packet(const packet_list& packets) {
    try {
      notify_packet_(packets);
    } catch (const std::exception& e) {
      PTCP_MUX_LOG("notify_packet", "notify_packet: {}", e.what());
    }
  }

  // Closes every channel; the multiplexer stops when the last has closed (at once when forced).
  void stop(bool force) {
    if (_state != RUNNING) {
      PTCP_MUX_LOG("stop", "state={}", _state);
      return;
    }
    _state = STOPPING;
    PTCP_MUX_LOG("stop", "stop {}", force ? "force" : "!force");
    auto self = shared_self();  // a channel's close may drop the owner's last reference
    auto channels = _ptcps.snapshot();
    for (auto& c : channels) stop_channel(c.first, *c.second, force);
    // With no channel left to report CLOSED, waiting would never end.
    if (force || _ptcps.empty()) stop_();
  }

 protected:
  mux_core(const log_route& log, boost::asio::io_context& io, uint16_t mtu, uint16_t head_size, bool sd_limit,
           user_notify notify_cb)
      : log_(log), io_(io), _mtu(mtu), _head_size(head_size), _sd_limit(sd_limit), _notify_cb(std::move(notify_cb)) {}
  ~mux_core() = default;

  // Hooks of the generation.
  virtual std::shared_ptr<void> shared_self() = 0;
  virtual void notify_packet_(const packet_list& packets) = 0;
  // Closes one channel for stop().
  virtual void stop_channel(uint32_t conv, Channel& ch, bool force) = 0;
  // The outlets go; then each channel left is ended.
  virtual void drop_outlets() = 0;
  virtual void end_channel(Channel& ch) = 0;
  // A closed channel left the table.
  virtual void removed(uint32_t conv) { (void)conv; }

  // The id for a new channel (0: a free random one, 0 itself only when `zero_ok`), or -1 when
  // stopped, full or, logged with `in_use`, taken.
  int64_t claim_id(uint32_t conv, bool zero_ok, const char* in_use) {
    if (_state != RUNNING) {
      PTCP_MUX_LOG("new_ptcp", "conv{}, state={}", conv, _state);
      return -1;
    }
    if (_ptcps.full()) {
      PTCP_MUX_LOG("new_ptcp", "_ptcps.size()={}", _ptcps.size());
      return -1;
    }
    if (conv == 0) {
      conv = _ptcps.draw_free_id(zero_ok);
    } else if (_ptcps.contains(conv)) {
      // Replacing a live channel would orphan it with its clock still running.
      PTCP_MUX_LOG("new_ptcp", "conv{} {}", conv, in_use);
      return -1;
    }
    PTCP_MUX_LOG("new_ptcp", "new ptcp conv{}", conv);
    return conv;
  }

  // The channel the user addresses in step `op` while its state passes `accepts` (logged
  // otherwise); it becomes the user's own.
  channel_ptr user_channel(const char* op, uint32_t conv, bool (*accepts)(ptcp_state)) {
    auto ch = _ptcps.use(conv);
    if (!ch) {
      PTCP_MUX_LOG(op, "no_conv{}", conv);
      return nullptr;
    }
    const ptcp_state s = ch->get_state();
    if (accepts != nullptr && !accepts(s)) {
      PTCP_MUX_LOG(op, "_ptcps[{}]->get_state()={}", conv, static_cast<int>(s));
      return nullptr;
    }
    return ch;
  }

  // Reads a readable channel: the bytes read, 0 when drained, -1 refused. A drained channel
  // keeps its write side's state; a read that closed it (the peer's reset drained) leaves it CLOSED.
  int read_channel(uint32_t conv, uint8_t* buf, uint32_t len) {
    auto ch = user_channel("get_data", conv, has_reads);
    if (!ch) return -1;
    const ptcp_state s = ch->get_state();
    const int r = ch->engine().Recv(buf, len);
    if (r < 1 && !ch->dead()) ch->set_state(after_drain(s));
    return r;
  }

  // The completion of a send of channel `conv`: once sent the engine may send on (`sent_on`);
  // a failed send closes the channel at once.
  template <class SentOn>
  void send_result(uint32_t conv, bool sent, SentOn sent_on) {
    auto ch = _ptcps.find(conv);
    if (!ch) {
      PTCP_MUX_LOG("on_send_result", "no_conv{}", conv);
      return;
    }
    if (sent) {
      if (!ch->dead()) sent_on(ch->engine());
      return;
    }
    PTCP_MUX_LOG("on_send_result", "conv{} send err", conv);
    ch->close(true);
  }

  void stop_() {
    if (_state == STOPPED) {
      PTCP_MUX_LOG("stop_", "state={}", _state);
      return;
    }
    _state = STOPPED;
    _notify_cb = nullptr;
    drop_outlets();
    // A channel still open after a forced stop has nowhere to write: end it with its clock.
    auto channels = _ptcps.take_all();
    for (auto& c : channels) end_channel(*c.second);
    PTCP_MUX_LOG("stop_", "endof stop()");
  }

  // A channel's event: a closed one leaves the table (the last of a stopping multiplexer ends
  // it); the user hears of events while running.
  void on_notify(uint32_t conv, ptcp_state state) {
    if (state == ptcp_state::CLOSED) {
      if (_ptcps.remove(conv)) removed(conv);
      if (_state == STOPPING && _ptcps.empty()) stop_();
    }
    if (_state == RUNNING && _notify_cb) boost::asio::post(io_, [cb = _notify_cb, conv, state] { cb(conv, state); });
  }

  const log_route& log_;
  uint8_t _state = RUNNING;
  channel_table<Channel> _ptcps;
  boost::asio::io_context& io_;
  uint16_t _mtu;
  uint16_t _head_size;
  bool _sd_limit;
  user_notify _notify_cb;
};

}  // namespace wz_ptcp

#undef PTCP_MUX_LOG
