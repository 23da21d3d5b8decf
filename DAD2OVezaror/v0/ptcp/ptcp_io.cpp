/*
 * Routes datagrams between one path and its channels by conversation id. User calls look up a
 * channel and pass the work on; received datagrams go to their channel, open a passive one or are
 * answered with a reset. Segments come back from the channels through on_send, which under
 * _sd_limit also carries the carrier's completion back to the engine. Callbacks hold the
 * multiplexer weakly, so those that outlive it do nothing.
 */
#include "ptcp_io.h"

#include <boost/asio/post.hpp>
#include <cstring>

#include "ptcp_log.h"
#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp_v0 {

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_cb_type send_cb, notify_cb_type notify_cb,
                 bool sd_limit, uint16_t head_size)
    : mux_core(ptcp_route(), io, mtu, head_size, sd_limit, std::move(notify_cb)), _send_cb(std::move(send_cb)) {}

ptcp_io::~ptcp_io() {
  PTCP0_MLOG("~ptcp_io");
  // Channels left open would run their clocks on, writing nowhere.
  for (auto& c : _ptcps.all()) c.second->kill();
}

std::shared_ptr<ptcp> ptcp_io::make_channel(uint32_t conv, bool passive) {
  // The channels hold the multiplexer weakly: it owns them, not the other way round.
  std::weak_ptr<ptcp_io> weak = weak_from_this();
  // The channel's own completion argument is dropped here; on_send builds one when the send limit
  // needs it.
  auto ch = std::make_shared<ptcp>(
      io_, conv, _mtu, _sd_limit, _head_size,
      [weak, conv](const hl::shared_buffer& d, send_complete_type, bool is_syn) {
        if (auto self = weak.lock()) self->on_send(conv, d, is_syn);
      },
      [weak](uint32_t c, ptcp_state s) {
        if (auto self = weak.lock()) self->on_notify(c, s);
      });
  _ptcps.add(conv, ch, passive);
  return ch;
}

// The 64-bit result keeps -1 apart from all 32-bit ids.
int64_t ptcp_io::new_ptcp(uint32_t conv) {
  const int64_t id = claim_id(conv, false, "in use");
  if (id >= 0) make_channel(static_cast<uint32_t>(id), false);
  return id;
}

int ptcp_io::connect(uint32_t conv) {
  if (_state != RUNNING) return -1;
  auto ch = _ptcps.find(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return -1;
  }
  // A channel that has left INIT is refused, so a second connect cannot restart a handshake.
  if (ch->get_state() != ptcp_state::INIT) {
    PTCP0_MLOG("_ptcps[{}]->get_state()={}", conv, static_cast<int>(ch->get_state()));
    return -1;
  }
  return ch->connect();
}

int ptcp_io::send(uint32_t conv, const uint8_t* data, uint32_t len) {
  if (_state != RUNNING) return -1;
  // takes_writes restricts sending to states that accept writes; close_ptcp passes no such test.
  auto ch = user_channel("send", conv, wz_ptcp::takes_writes);
  return ch ? ch->send(data, len) : -1;
}

int ptcp_io::get_data(uint32_t conv, uint8_t* buf, uint32_t len) {
  return _state == RUNNING ? read_channel(conv, buf, len) : -1;
}

int ptcp_io::close_ptcp(uint32_t conv, bool force) {
  if (_state != RUNNING) return -1;
  auto ch = user_channel("close_ptcp", conv, nullptr);
  if (!ch) return -1;
  PTCP0_MLOG("close{} {}", conv, force ? "force" : "!force");
  ch->close(force);
  return 0;
}

// Sends a bare head behind _head_size zeroed bytes left for the path. The caller gives `ack` as
// the end of the refused payload: sequence number 1000 with 100 bytes after the head yields 1100.
void ptcp_io::send_reset(uint32_t conv, uint32_t ack) {
  if (!_send_cb) return;
  hl::shared_buffer d;
  char* p = d.allocate(_head_size + HEADER_SIZE);
  if (p == nullptr) return;
  std::memset(p, 0, _head_size);
  wz_ptcp::encode_head(wz_ptcp::segment_head{conv, 0, ack, FLAG_RST, 0, 0, 0},
                       reinterpret_cast<uint8_t*>(p) + _head_size);
  _send_cb(d, send_complete_type{}, false);
}

void ptcp_io::notify_packet_(const packet_list& packets) {
  if (_state == STOPPED || packets.empty()) {
    PTCP0_MLOG("state = {}, pack_n={}", _state, packets.size());
    return;
  }
  auto self = shared_from_this();  // the path may drop us from inside a channel event
  for (const auto& pk : packets) {
    // The id takes up the first 4 bytes, so anything shorter cannot be routed and is dropped
    // without an answer.
    if (pk.first == nullptr || pk.second < 4) continue;
    const uint32_t conv = wz_ptcp::get_be32(pk.first);
    if (auto ch = _ptcps.find(conv)) {
      (void)ch->notify_packet(pk.first, pk.second);
      continue;
    }
    wz_ptcp::segment_head h;
    // Only the exact opening message counts: a head plus 4 bytes, the control flag, both numbers 0
    // and the connect code. Anything looser would let stray segments of a vanished conversation
    // create channels.
    const bool connect_seg = pk.second == HEADER_SIZE + CONNECT_MSG_LEN && wz_ptcp::decode_head(pk.first, pk.second, h) &&
                             (h.flags & FLAG_CTL) && h.seq == 0 && h.ack == 0 &&
                             pk.first[HEADER_SIZE] == CTL_CONNECT;
    // Existing channels are served in any state but STOPPED, while new ones need RUNNING and room
    // under the passive cap.
    if (connect_seg && _state == RUNNING && _ptcps.passive_room()) {
      PTCP0_MLOG("new passive conv{}", conv);
      // The new channel gets the connect segment itself, which moves its engine out of TCP_LISTEN
      // and queues the answer.
      auto ch = make_channel(conv, true);
      (void)ch->notify_packet(pk.first, pk.second);
      // Its clock would otherwise first run when it opens: an answer lost to a peer that went
      // away would leave the channel waiting forever.
      ch->up_clock();
      continue;
    }
    if (connect_seg)
      PTCP0_MLOG("refuse passive conv{}, size={}, unclaimed={}", conv, _ptcps.size(), _ptcps.unclaimed());
    else
      PTCP0_MLOG("no conv{} to recv data", conv);
    // A bare head (a reset or an acknowledgement) gets no answer, so resets never ping-pong.
    if (pk.second > HEADER_SIZE && wz_ptcp::decode_head(pk.first, pk.second, h))
      send_reset(conv, h.seq + static_cast<uint32_t>(pk.second - HEADER_SIZE));
  }
}

void ptcp_io::stop_channel(uint32_t conv, ptcp& ch, bool force) {
  PTCP_ROUTE_MLOG(ptcp_route(), "stop", "close {}", conv);
  ch.close(force);
}

void ptcp_io::removed(uint32_t conv) { PTCP_ROUTE_MLOG(ptcp_route(), "on_notify", "conv{} closed", conv); }

// Without the send limit a segment is handed over and forgotten. With it, each segment carries a
// completion that ends in OnAsyncSend, telling the engine that its outstanding write is finished.
void ptcp_io::on_send(uint32_t conv, const hl::shared_buffer& segment, bool is_syn) {
  if (!_send_cb) return;
  if (!_sd_limit) {
    _send_cb(segment, send_complete_type{}, is_syn);
    return;
  }
  // Shared by this call and its completion: false while _send_cb is running, true once it has
  // returned.
  auto check_post = std::make_shared<bool>(false);
  std::weak_ptr<ptcp_io> weak = weak_from_this();
  // The completion captures the segment too, which keeps its buffer alive until the carrier lets
  // go of the callback.
  _send_cb(
      segment,
      [weak, conv, check_post, segment](bool ok) {
        if (auto self = weak.lock()) self->on_send_result(conv, ok, check_post, false);
      },
      is_syn);
  *check_post = true;
}

// A completion from inside the send call finds the flag false and is posted; when the posted
// handler runs, on_send has returned and set the flag, so the second pass reaches the engine. A
// later completion goes straight through.
void ptcp_io::on_send_result(uint32_t conv, bool ok, const std::shared_ptr<bool>& check_post, bool ignore) {
  if (ignore) return;
  if (!*check_post) {
    // *check_post: a completion from inside the send call would re-enter the engine mid-send;
    // it runs once the call has returned.
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    boost::asio::post(io_, [weak, conv, ok, check_post] {
      if (auto self = weak.lock()) self->on_send_result(conv, ok, check_post, false);
    });
    return;
  }
  // The channel is looked up by id at this point, not held by the completion, so a slow carrier
  // does not keep a closed channel alive.
  send_result(conv, ok, [](PseudoTcp& engine) { engine.OnAsyncSend(); });
}

}  // namespace wz_ptcp_v0
