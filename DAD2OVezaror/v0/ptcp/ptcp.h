// wz_ptcp_v0::ptcp: one v0 pseudo-TCP channel: its engine for one conversation id, the engine's
// clock on a steady timer of the I/O context, the application buffer being queued and the state
// reported by conversation id. Used on the I/O context's thread only; the timer handler holds the
// channel alive, and a generation number voids expirations that a re-arm superseded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "PseudoTcp.h"
#include "ptcp_state.h"
#include "shared/ptcp/channel_core.h"

namespace wz_ptcp_v0 {

using send_complete_type = std::function<void(bool ok)>;
// One segment to the carrier, the completion the carrier calls later (may be empty), and whether
// it is the connect message of the connecting side.
using send_cb_type = std::function<void(const hl::shared_buffer& segment, send_complete_type done, bool is_syn)>;
using notify_cb_type = std::function<void(uint32_t conv, ptcp_state state)>;

using wz_ptcp::steady_now_ms;

class ptcp : public IPseudoTcpNotify,
             public wz_ptcp::channel_core<PseudoTcp>,
             public std::enable_shared_from_this<ptcp> {
 public:
  ptcp(boost::asio::io_context& io, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
       send_cb_type send_cb, notify_cb_type notify_cb, PseudoTcp::clock_fn now = steady_now_ms);
  ~ptcp() override;

  int connect();
  // Queues an application buffer in pieces of at most one MSS: 1 all queued, 0 partly (the rest
  // follows as room comes free, then WRITEABLE is reported), -1 refused. The bytes stay the
  // caller's and must remain valid until WRITEABLE or close. An empty buffer counts as queued.
  int send(const uint8_t* data, uint32_t len, bool resume = false) {
    return channel_core::send(data, len, resume, true);
  }
  uint64_t timer_generation() const { return _timer_gen; }
  // Ends the channel at once without a segment (its multiplexer is gone).
  void kill() { close_(); }

  void up_clock();
  void on_timeout(uint64_t generation);

  // IPseudoTcpNotify
  void OnTcpOpened() override;
  void OnTcpReadable() override;
  void OnTcpWritable() override;
  void OnTcpClosed() override;
  void OnClockChanged() override;
  WriteResult TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) override;

 private:
  void close_();
  void notify_user(ptcp_state s) override;

  boost::asio::io_context& io_;
  boost::asio::steady_timer _timer;
  bool _timer_pending = false;
  uint64_t _timer_gen = 1;
  PseudoTcp::clock_fn now_;
  send_cb_type _send_cb;
  notify_cb_type _notify_cb;
};

}  // namespace wz_ptcp_v0
