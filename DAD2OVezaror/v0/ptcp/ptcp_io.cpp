#include "ptcp_io.h"

#include <boost/asio/post.hpp>
#include <cstring>

#include "ptcp_log.h"

namespace wz_ptcp_v0 {

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_cb_type send_cb, notify_cb_type notify_cb,
                 bool sd_limit, uint16_t head_size)
    : io_(io),
      _mtu(mtu),
      _head_size(head_size),
      _send_cb(std::move(send_cb)),
      _notify_cb(std::move(notify_cb)),
      _sd_limit(sd_limit) {}

ptcp_io::~ptcp_io() {
  PTCP0_MLOG("~ptcp_io");
  // Channels left open would run their clocks on, writing nowhere.
  for (auto& c : _ptcps.all()) c.second->kill();
}

std::shared_ptr<ptcp> ptcp_io::channel(uint32_t conv) const { return _ptcps.find(conv); }

std::shared_ptr<ptcp> ptcp_io::make_channel(uint32_t conv, bool passive) {
  // The channels hold the multiplexer weakly: it owns them, not the other way round.
  std::weak_ptr<ptcp_io> weak = weak_from_this();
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

int64_t ptcp_io::new_ptcp(uint32_t conv) {
  if (_state != RUNNING) {
    PTCP0_MLOG("conv{}, state={}", conv, _state);
    return -1;
  }
  if (_ptcps.full()) {
    PTCP0_MLOG("_ptcps.size()={}", _ptcps.size());
    return -1;
  }
  if (conv == 0) {
    conv = _ptcps.draw_free_id(false);
  } else if (_ptcps.contains(conv)) {
    // Replacing a live channel would orphan it with its clock still running.
    PTCP0_MLOG("conv{} in use", conv);
    return -1;
  }
  PTCP0_MLOG("new ptcp conv{}", conv);
  make_channel(conv, false);
  return conv;
}

int ptcp_io::connect(uint32_t conv) {
  if (_state != RUNNING) return -1;
  auto ch = _ptcps.find(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return -1;
  }
  if (ch->get_state() != ptcp_state::INIT) {
    PTCP0_MLOG("_ptcps[{}]->get_state()={}", conv, static_cast<int>(ch->get_state()));
    return -1;
  }
  return ch->connect();
}

int ptcp_io::send(uint32_t conv, const uint8_t* data, uint32_t len) {
  if (_state != RUNNING) return -1;
  auto ch = _ptcps.use(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return -1;
  }
  const ptcp_state s = ch->get_state();
  if (!wz_ptcp::takes_writes(s)) {
    PTCP0_MLOG("_ptcps[{}]->get_state()={}", conv, static_cast<int>(s));
    return -1;
  }
  return ch->send(data, len);
}

int ptcp_io::get_data(uint32_t conv, uint8_t* buf, uint32_t len) {
  if (_state != RUNNING) return -1;
  auto ch = _ptcps.use(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return -1;
  }
  const ptcp_state s = ch->get_state();
  if (!wz_ptcp::has_reads(s)) {
    PTCP0_MLOG("_ptcps[{}]->get_state()={}", conv, static_cast<int>(s));
    return -1;
  }
  const int r = ch->engine().Recv(buf, len);
  // A read that closed the channel (the peer's reset drained) leaves it CLOSED.
  if (r < 1 && !ch->dead()) ch->set_state(wz_ptcp::after_drain(s));
  return r;
}

int ptcp_io::close_ptcp(uint32_t conv, bool force) {
  if (_state != RUNNING) return -1;
  auto ch = _ptcps.use(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return -1;
  }
  PTCP0_MLOG("close{} {}", conv, force ? "force" : "!force");
  ch->close(force);
  return 0;
}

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

void ptcp_io::notify_packet(const packet_list& packets) {
  // Called from the path's receive handler: nothing thrown here may end its I/O thread.
  try {
    notify_packet_(packets);
  } catch (const std::exception& e) {
    PTCP0_MLOG("notify_packet: {}", e.what());
  }
}

void ptcp_io::notify_packet_(const packet_list& packets) {
  if (_state == STOPPED || packets.empty()) {
    PTCP0_MLOG("state = {}, pack_n={}", _state, packets.size());
    return;
  }
  auto self = shared_from_this();  // the path may drop us from inside a channel event
  for (const auto& pk : packets) {
    if (pk.first == nullptr || pk.second < 4) continue;
    const uint32_t conv = wz_ptcp::get_be32(pk.first);
    if (auto ch = _ptcps.find(conv)) {
      (void)ch->notify_packet(pk.first, pk.second);
      continue;
    }
    wz_ptcp::segment_head h;
    const bool connect_seg = pk.second == HEADER_SIZE + CONNECT_MSG_LEN && wz_ptcp::decode_head(pk.first, pk.second, h) &&
                             (h.flags & FLAG_CTL) && h.seq == 0 && h.ack == 0 &&
                             pk.first[HEADER_SIZE] == CTL_CONNECT;
    if (connect_seg && _state == RUNNING && _ptcps.passive_room()) {
      PTCP0_MLOG("new passive conv{}", conv);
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

void ptcp_io::stop(bool force) {
  if (_state != RUNNING) {
    PTCP0_MLOG("state={}", _state);
    return;
  }
  _state = STOPPING;
  PTCP0_MLOG("stop {}", force ? "force" : "!force");
  auto self = shared_from_this();
  auto channels = _ptcps.snapshot();
  for (auto& c : channels) {
    PTCP0_MLOG("close {}", c.first);
    c.second->close(force);
  }
  // With no channel left to report CLOSED, waiting would never end.
  if (force || _ptcps.empty()) stop_();
}

void ptcp_io::stop_() {
  if (_state == STOPPED) {
    PTCP0_MLOG("state={}", _state);
    return;
  }
  _state = STOPPED;
  _send_cb = nullptr;
  _notify_cb = nullptr;
  // A channel still draining after a forced stop has nowhere to write: end it with its clock.
  auto channels = _ptcps.take_all();
  for (auto& c : channels) c.second->kill();
  PTCP0_MLOG("endof stop()");
}

void ptcp_io::on_send(uint32_t conv, const hl::shared_buffer& segment, bool is_syn) {
  if (!_send_cb) return;
  if (!_sd_limit) {
    _send_cb(segment, send_complete_type{}, is_syn);
    return;
  }
  auto check_post = std::make_shared<bool>(false);
  std::weak_ptr<ptcp_io> weak = weak_from_this();
  _send_cb(
      segment,
      [weak, conv, check_post, segment](bool ok) {
        if (auto self = weak.lock()) self->on_send_result(conv, ok, check_post, false);
      },
      is_syn);
  *check_post = true;
}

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
  auto ch = _ptcps.find(conv);
  if (!ch) {
    PTCP0_MLOG("no_conv{}", conv);
    return;
  }
  if (ok) {
    if (!ch->dead()) ch->engine().OnAsyncSend();
    return;
  }
  PTCP0_MLOG("conv{} send err", conv);
  ch->close(true);
}

void ptcp_io::on_notify(uint32_t conv, ptcp_state state) {
  if (state == ptcp_state::CLOSED) {
    if (_ptcps.remove(conv)) PTCP0_MLOG("conv{} closed", conv);
    if (_state == STOPPING && _ptcps.empty()) stop_();
  }
  if (_state == RUNNING && _notify_cb) boost::asio::post(io_, [cb = _notify_cb, conv, state] { cb(conv, state); });
}

}  // namespace wz_ptcp_v0
