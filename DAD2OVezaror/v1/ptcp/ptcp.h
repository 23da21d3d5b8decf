// wz_ptcp::ptcp: one pseudo-TCP channel: its engine, the engine's clock on a steady timer of the
// I/O context, the user's pending write and the state the user sees. Used on the context's
// thread only; the clock handler holds the channel alive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "PseudoTcp.h"
#include "shared/ptcp/channel_core.h"
#include "shared/ptcp/ptcp_state.h"

namespace wz_ptcp {

using notify_cb_type = std::function<void(uint32_t conv, ptcp_state state)>;
using nodata_cb_type = std::function<void(uint32_t conv)>;
using send_complete_type = std::function<void(bool sent)>;
using send_cb_type = std::function<void(const hl::shared_buffer& datagram, send_complete_type done)>;
using send_0cp_cb_type = std::function<void(const packet_batch& packets, send_complete_type done, bool ack_only)>;

class ptcp : public IPseudoTcpNotify,
             public channel_core<PseudoTcp>,
             public std::enable_shared_from_this<ptcp> {
 public:
  ptcp(boost::asio::io_context& io, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
       uint16_t head_size, notify_cb_type notify_cb, nodata_cb_type nodata_cb);
  ~ptcp() override;

  int connect();
  // 1 all queued, 0 partly (the rest follows on its own), -1 refused (an empty buffer too). The
  // bytes must stay valid until WRITEABLE is notified or the channel is closed.
  int send(const uint8_t* data, uint32_t len, bool resume = false);
  // 0cp: hands over ready packets; the payload bytes taken or -1.
  int send_packets(const packet_batch& packets);
  void set_send_cb(send_cb_type cb) { _send_cb = std::move(cb); }
  void set_send_cb_0cp(send_0cp_cb_type cb) { _send_cb_0cp = std::move(cb); }
  bool zero_copy() const { return _0cp; }

  // The clock: arm the next expiry from clock_check; an expiry of another generation is void.
  void up_clock(int32_t last_timeout, uint32_t last_una);
  void on_timeout(uint64_t generation, int32_t timeout, uint32_t una);
  uint64_t timer_generation() const { return _timer_seq; }

  // IPseudoTcpNotify
  void OnTcpOpened() override;
  void OnTcpReadReady() override;
  void OnTcpWriteReady() override;
  void OnTcpClosed() override;
  void OnTcpRearmClock(uint32_t snd_una) override;
  write_result TcpWritePacket(const hl::shared_buffer& datagram) override;
  write_result TcpWritePacket(const packet_batch& packets, bool ack_only) override;
  void OnTcpNoData() override;

 private:
  void notify_user(ptcp_state s) override;

  boost::asio::io_context& io_;
  boost::asio::steady_timer _timer;
  uint64_t _timer_seq = 1;
  bool in_clock_check_ = false;
  send_cb_type _send_cb;
  send_0cp_cb_type _send_cb_0cp;
  notify_cb_type _notify_cb;
  nodata_cb_type _nodata_cb;
  bool _0cp;
};

}  // namespace wz_ptcp
