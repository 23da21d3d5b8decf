// wz_ptcp_v0::ptcp_io: the v0 pseudo-TCP multiplexer of one datagram path (a punched UDP path or a
// relay). It keeps the channels by conversation id, hands every segment they write to the path's
// send function and every received datagram to the channel named in its first 4 bytes, and posts
// channel events to the path owner.
//
// How a path uses it (everything on the thread that runs `io`):
//   auto mux = std::make_shared<ptcp_io>(io, mtu, send, notify, /*sd_limit*/ false, /*head_size*/ 0);
//   send(segment, done, is_syn): put segment.data()/size() in one datagram (is_syn: the
//       connecting side's connect message, which the punch session prefixes with its PtcpSyn);
//       call `done(ok)` later if it is not empty, never from inside send.
//   notify(conv, state): posted, never called from inside a mux call. OPENED: connected;
//       READABLE: call get_data until it returns 0; WRITEABLE: the last buffer given to `send`
//       is queued and may be reused; CLOSED: the channel is gone.
//   Active open: conv = new_ptcp(0), then connect(conv). Passive open: a peer's connect segment
//       for an unknown id creates the channel; its OPENED event names it.
//   On each received datagram (or batch): notify_packet({{data, len}, ...}).
//   Data: send(conv, data, len) (1 queued, 0 partly queued: keep the bytes until WRITEABLE or close_ptcp,
//       -1 refused), get_data(conv, buf, size) (bytes read, 0 when drained, -1 refused).
//   End: close_ptcp(conv, force) for one channel, stop(force) for all.
// A datagram for an unknown id that opens no channel is answered with a reset when it is longer
// than a bare head (so two multiplexers never answer each other's resets). Passive channels that
// nobody has used yet (read, written or closed) are capped as in v1: a connect past the cap is reset.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ptcp.h"
#include "shared/ptcp/mux_core.h"

namespace wz_ptcp_v0 {

namespace helper {
// The process-wide channel-id source (C library generator seeded once with the time), shared with v1.
using random_conv = wz_ptcp::helper::random_conv;
}  // namespace helper

class ptcp_io : public wz_ptcp::mux_core<ptcp>, public std::enable_shared_from_this<ptcp_io> {
 public:
  ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_cb_type send_cb, notify_cb_type notify_cb,
          bool sd_limit, uint16_t head_size);
  ~ptcp_io();

  // A new channel in INIT under conv (0: a free random id below 2147483647); the id, or -1.
  int64_t new_ptcp(uint32_t conv);
  int connect(uint32_t conv);
  int send(uint32_t conv, const uint8_t* data, uint32_t len);
  int get_data(uint32_t conv, uint8_t* buf, uint32_t len);
  int close_ptcp(uint32_t conv, bool force);

  uint32_t state() const { return _state; }

 private:
  std::shared_ptr<void> shared_self() override { return shared_from_this(); }
  void notify_packet_(const packet_list& packets) override;
  void stop_channel(uint32_t conv, ptcp& ch, bool force) override;
  void drop_outlets() override { _send_cb = nullptr; }
  void end_channel(ptcp& ch) override { ch.kill(); }
  void removed(uint32_t conv) override;
  std::shared_ptr<ptcp> make_channel(uint32_t conv, bool passive);
  void on_send(uint32_t conv, const hl::shared_buffer& segment, bool is_syn);
  void on_send_result(uint32_t conv, bool ok, const std::shared_ptr<bool>& check_post, bool ignore);
  void send_reset(uint32_t conv, uint32_t ack);

  send_cb_type _send_cb;
};

}  // namespace wz_ptcp_v0
