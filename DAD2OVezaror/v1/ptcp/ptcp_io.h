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
#include "shared/ptcp/mux_core.h"
#include "v1/common/io_context.h"

namespace wz_ptcp {

class ptcp_io : public mux_core<ptcp>, public std::enable_shared_from_this<ptcp_io> {
 public:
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
  // 1 all queued, 0 partly queued (keep the bytes until WRITEABLE or close_ptcp), -1 refused.
  int send(uint32_t conv, const uint8_t* data, int32_t len);
  // 0cp: hands ready packets to a channel (head room of head size + 24 bytes each); the payload
  // bytes taken, or -1.
  int send_packets(uint32_t conv, const packet_batch& packets);
  int get_data(uint32_t conv, uint8_t* buf, uint32_t len);

  uint8_t state() const { return _state; }
  // The channel still takes a message that send() accepted only in part (result 0).
  bool writing(uint32_t conv) const;

 private:
  std::shared_ptr<void> shared_self() override { return shared_from_this(); }
  void notify_packet_(const packet_list& packets) override;
  void stop_channel(uint32_t conv, ptcp& ch, bool force) override;
  void drop_outlets() override;
  void end_channel(ptcp& ch) override;
  std::shared_ptr<ptcp> make_channel(uint32_t conv, bool passive);
  void on_nodata(uint32_t conv);
  void on_send(uint32_t conv, const hl::shared_buffer& datagram);
  void on_send_0cp(uint32_t conv, const packet_batch& packets, bool ack_only);
  void on_send_result(uint32_t conv, bool sent, const std::shared_ptr<bool>& posted, bool zero_copy, bool ack_only);
  void send_reset(uint32_t conv, uint32_t seq, uint32_t len);

  nodata_cb_type _nodata_cb;
  bool _0cp;
};

}  // namespace wz_ptcp
