// wz_ptcp::ptcp_io: many pseudo-TCP channels over one datagram path. Routes received segments
// to their channel by conv, opens channels actively (new_ptcp) or passively (the first data
// segment of an unknown conv), hands each channel's datagrams to the user's send callback and
// posts channel events to the user. Owned by a shared pointer; used on its I/O context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ptcp.h"
#include "shared/ptcp/channel_table.h"
#include "v1/common/io_context.h"

namespace wz_ptcp {

class ptcp_io : public std::enable_shared_from_this<ptcp_io> {
 public:
  static constexpr size_t kMaxChannels = wz_ptcp::kMaxChannels;
  static constexpr size_t kMaxUnclaimedPassive = wz_ptcp::kMaxUnclaimedPassive;
  enum : uint8_t { RUNNING = 0, STOPPING = 1, STOPPED = 2 };

  ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_cb_type notify_cb,
          nodata_cb_type nodata_cb, bool sd_limit, uint16_t head_size, bool zero_copy);
  // On the user's v1 I/O context (its thread runs every channel clock and notification).
  ptcp_io(wz_p2p_v1::io_context& ctx, uint16_t mtu, notify_cb_type notify_cb, nodata_cb_type nodata_cb,
          bool sd_limit, uint16_t head_size, bool zero_copy)
      : ptcp_io(ctx.ctx, mtu, std::move(notify_cb), std::move(nodata_cb), sd_limit, head_size, zero_copy) {}
  ~ptcp_io();

  // Assigned by the user after construction: the outlet of the chosen buffer mode.
  send_cb_type _send_cb;
  send_0cp_cb_type _send_cb_0cp;

  int64_t new_ptcp(uint32_t conv);
  int close_ptcp(uint32_t conv, bool force);
  void notify_packet(const std::vector<std::pair<const uint8_t*, size_t>>& packets);
  // 1 all queued, 0 partly queued (keep the bytes until WRITEABLE or close_ptcp), -1 refused.
  int send(uint32_t conv, const uint8_t* data, int32_t len);
  // 0cp: hands ready packets to a channel (head room of head size + 24 bytes each); the payload
  // bytes taken, or -1.
  int send_packets(uint32_t conv, const packet_batch& packets);
  int get_data(uint32_t conv, uint8_t* buf, uint32_t len);
  void stop(bool force);

  uint8_t state() const { return _state; }
  size_t channel_count() const { return _ptcps.size(); }
  std::shared_ptr<ptcp> channel(uint32_t conv) const;
  // The channel still takes a message that send() accepted only in part (result 0).
  bool writing(uint32_t conv) const;
  size_t unclaimed_passive() const { return _ptcps.unclaimed(); }

 private:
  void notify_packet_(const std::vector<std::pair<const uint8_t*, size_t>>& packets);
  std::shared_ptr<ptcp> make_channel(uint32_t conv, bool passive);
  void on_notify(uint32_t conv, ptcp_state state);
  void on_nodata(uint32_t conv);
  void on_send(uint32_t conv, const hl::shared_buffer& datagram);
  void on_send_0cp(uint32_t conv, const packet_batch& packets, bool ack_only);
  void on_send_result(uint32_t conv, bool sent, const std::shared_ptr<bool>& posted, bool zero_copy, bool ack_only);
  void send_reset(uint32_t conv, uint32_t seq, uint32_t len);
  void stop_();

  uint8_t _state = RUNNING;
  channel_table<ptcp> _ptcps;
  boost::asio::io_context& io_;
  uint16_t _mtu;
  uint16_t _head_size;
  notify_cb_type _notify_cb;
  nodata_cb_type _nodata_cb;
  bool _sd_limit;
  bool _0cp;
};

}  // namespace wz_ptcp
