/*
 * Spreads one datagram path over many channels kept in a table by conv. Incoming packets are
 * grouped by conv, may open a channel passively, and are then fed to each channel's engine.
 * Outgoing datagrams come back through the lambdas set in make_channel to on_send or on_send_0cp
 * and on to the user's outlet. With the send limit, the user's completion returns through
 * on_send_result and lets the engine continue. The outlet of the chosen mode has to be assigned
 * before channels are opened, and _state gates the user calls.
 */
#include "ptcp_io.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <map>

#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp {

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_cb_type notify_cb,
                 nodata_cb_type nodata_cb, bool sd_limit, uint16_t head_size, bool zero_copy)
    : mux_core(ptcp_route(), io, mtu, head_size, sd_limit, std::move(notify_cb)),
      _nodata_cb(std::move(nodata_cb)),
      _0cp(zero_copy) {
  // A segment must fit behind the outer head: such a multiplexer refuses every operation.
  if (mtu <= head_size + HEADER_SIZE) {
    PTCP_MLOG("mtu={} too small for head_size={}", mtu, head_size);
    _state = STOPPED;
  }
}

ptcp_io::~ptcp_io() { PTCP_MLOG("~ptcp_io"); }

bool ptcp_io::writing(uint32_t conv) const {
  auto ch = _ptcps.find(conv);
  if (!ch) return false;
  const ptcp_state s = ch->get_state();
  return s == ptcp_state::WRITING || s == ptcp_state::READWRITING;
}

// The callbacks capture self, so a channel holds the multiplexer alive for as long as it keeps
// them. Outlets are in place before the channel enters the table, so its first segment already has
// a way out.
std::shared_ptr<ptcp> ptcp_io::make_channel(uint32_t conv, bool passive) {
  auto self = shared_from_this();
  auto ch = std::make_shared<ptcp>(io_, conv, _mtu, _sd_limit, _0cp, _head_size,
                                   [self](uint32_t c, ptcp_state s) { self->on_notify(c, s); },
                                   [self](uint32_t c) { self->on_nodata(c); });
  if (_0cp)
    ch->set_send_cb_0cp([self, conv](const packet_batch& p, send_complete_type, bool ack_only) {
      self->on_send_0cp(conv, p, ack_only);
    });
  else
    ch->set_send_cb([self, conv](const hl::shared_buffer& d, send_complete_type) { self->on_send(conv, d); });
  _ptcps.add(conv, ch, passive);
  return ch;
}

int64_t ptcp_io::new_ptcp(uint32_t conv) {
  const int64_t id = claim_id(conv, true, "has been started");
  // Connecting comes last, once the channel is in the table with its outlet set. A negative id
  // from claim_id is handed back and no channel is made.
  if (id >= 0) (void)make_channel(static_cast<uint32_t>(id), false)->connect();
  return id;
}

void ptcp_io::send_reset(uint32_t conv, uint32_t seq, uint32_t len) {
  // seq + len covers the refused payload: seq 0 with 100 bytes gives 100.
  const segment_head h{conv, 0, seq + len, FLAG_RESET, 0, steady_now_ms(), 0};
  if (_0cp) {
    if (!_send_cb_0cp) return;
    // The outer head room is zeroed and the segment head is written behind it, the same layout
    // that channel packets use.
    auto pkt = std::make_shared<packet_t>(std::vector<uint8_t>(_head_size + HEADER_SIZE, 0),
                                          static_cast<uint16_t>(_head_size + HEADER_SIZE));
    encode_head(h, pkt->first.data() + _head_size);
    // No channel stands behind a reset, so there is no one to inform and the completion stays
    // empty.
    _send_cb_0cp(packet_batch{pkt}, send_complete_type{}, true);
    return;
  }
  if (!_send_cb) return;
  hl::shared_buffer d;
  char* p = d.allocate(_head_size + HEADER_SIZE);
  if (p == nullptr) return;
  std::memset(p, 0, _head_size);
  encode_head(h, reinterpret_cast<uint8_t*>(p) + _head_size);
  _send_cb(d, send_complete_type{});
}

// Works in two passes: the first sorts packets by conv and opens channels, the second feeds them.
// Grouping lets each engine know whether more of its segments follow. Only pointers are kept, so
// the packets must stay valid until the call returns.
void ptcp_io::notify_packet_(const packet_list& packets) {
  if (_state == STOPPED || packets.empty()) {
    PTCP_MLOG("state = {}, pack_n={}", _state, packets.size());
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (packets.size() > 50) PTCP_MLOG("recv{}", packets.size());
  auto self = shared_from_this();  // a user callback must not end us mid-batch
  std::map<uint32_t, std::vector<std::pair<const uint8_t*, size_t>>> groups;
  std::string trace;
  for (const auto& pk : packets) {
    if (pk.first == nullptr || pk.second == 0) continue;
    if (pk.second < 4) continue;
    const uint32_t conv = get_be32(pk.first);
    if (!_ptcps.contains(conv) && groups.count(conv) == 0) {
      // Only a segment that carries payload with seq and ack both 0 opens a channel. A bare head
      // or a late segment of a channel that has gone is dropped without an answer.
      segment_head h;
      if (!decode_head(pk.first, pk.second, h) || pk.second <= HEADER_SIZE || h.seq != 0 || h.ack != 0)
        continue;
      // A passive open keeps to the channel limit and is refused while stopping: each channel
      // holds about 150 KB of rings, and a stopping multiplexer would wait on it for its keep-alive.
      if (!_ptcps.passive_room() || _state != RUNNING) {
        PTCP_MLOG("refuse passive conv{}, size={}, unclaimed={}, state={}", conv, _ptcps.size(), _ptcps.unclaimed(),
                  _state);
        send_reset(conv, h.seq, static_cast<uint32_t>(pk.second - HEADER_SIZE));
        continue;
      }
      if (log_enabled()) trace += fmt::format("new{} ", conv);
      make_channel(conv, true);
    }
    groups[conv].push_back(pk);
  }
  for (auto& g : groups) {
    // Looked up again, because callbacks run for an earlier group may have changed the table.
    auto ch = _ptcps.find(g.first);
    if (!ch) continue;
    if (log_enabled() && !g.second.empty() && g.second.front().second >= HEADER_SIZE)
      trace += fmt::format("{}-{}-{} ", g.first, g.second.size(), get_be32(g.second.front().first + 4));
    for (size_t i = 0; i < g.second.size(); ++i) {
      // For three segments this gives true, true, false, so an answer that can wait is left to the
      // last one.
      ch->engine().set_more_in_batch(i + 1 < g.second.size());
      (void)ch->notify_packet(g.second[i].first, g.second[i].second);
    }
    ch->engine().set_more_in_batch(false);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (ms >= 6) PTCP_MLOG("({},{}){} {}", packets.size(), groups.size(), ms, trace);
}

int ptcp_io::send(uint32_t conv, const uint8_t* data, int32_t len) {
  if (_0cp) {
    PTCP_MLOG("Send(char*) is for 1cp only");
    return -1;
  }
  if (_state != RUNNING) {
    PTCP_MLOG("conv{}, state={}", conv, _state);
    return -1;
  }
  auto ch = user_channel("send", conv, takes_writes);
  if (!ch) return -1;
  // Tested while still signed: cast to unsigned, -1 would become 4294967295 bytes.
  if (len <= 0) return -1;
  return ch->send(data, static_cast<uint32_t>(len));
}

int ptcp_io::send_packets(uint32_t conv, const packet_batch& packets) {
  if (!_0cp || _state != RUNNING) {
    PTCP_MLOG("conv{}, state={}, 0cp={}", conv, _state, _0cp);
    return -1;
  }
  auto ch = user_channel("send_packets", conv, nullptr);
  return ch ? ch->send_packets(packets) : -1;
}

int ptcp_io::get_data(uint32_t conv, uint8_t* buf, uint32_t len) {
  if (_state != RUNNING) {
    PTCP_MLOG("conv{}, state={}", conv, _state);
    return -1;
  }
  // A zero length gets its own code, -2, so the caller can tell it from a refusal.
  if (len == 0) {
    PTCP_MLOG("conv{}, ack read size==0", conv);
    return -2;
  }
  return read_channel(conv, buf, len);
}

int ptcp_io::close_ptcp(uint32_t conv, bool force) {
  if (_state != RUNNING) {
    PTCP_MLOG("conv{}, state={}", conv, _state);
    return -1;
  }
  auto ch = user_channel("close_ptcp", conv, nullptr);
  if (!ch) return -1;
  PTCP_MLOG("close{} {}", conv, force ? "force" : "!force");
  const ptcp_state s = ch->get_state();
  // Closing again is not an error: a channel already closing or closed reports 0 and is not
  // touched.
  if (s == ptcp_state::CLOSING || s == ptcp_state::CLOSED) return 0;
  ch->close(force);
  return 0;
}

void ptcp_io::stop_channel(uint32_t conv, ptcp& ch, bool force) {
  const ptcp_state s = ch.get_state();
  if (s != ptcp_state::CLOSING && s != ptcp_state::CLOSED) ch.close(force);
  PTCP_ROUTE_MLOG(ptcp_route(), "stop", "close {}", conv);
}

// From here on the null tests in on_send, on_send_0cp, send_reset and on_nodata turn those calls
// into no-ops.
void ptcp_io::drop_outlets() {
  _send_cb = nullptr;
  _send_cb_0cp = nullptr;
  _nodata_cb = nullptr;
}

void ptcp_io::end_channel(ptcp& ch) {
  // Channels still open lose their outlet and clock with the table; their handlers find them dead.
  ch.set_send_cb(nullptr);
  ch.set_send_cb_0cp(nullptr);
  // A channel that is still alive posts its CLOSED notice here and cancels its timer. A dead one
  // has done both already.
  if (!ch.dead()) ch.OnTcpClosed();
}

void ptcp_io::on_nodata(uint32_t conv) {
  if (_state == STOPPED) {
    PTCP_MLOG("state={}", _state);
    return;
  }
  // The posted copy runs after the engine has returned, so the user can hand over new packets from
  // it without entering the engine in the middle of an acknowledgement.
  if (_nodata_cb) boost::asio::post(io_, [cb = _nodata_cb, conv] { cb(conv); });
}

void ptcp_io::on_send(uint32_t conv, const hl::shared_buffer& datagram) {
  if (!_send_cb) return;  // the engine resends by its own rules
  // Without the limit the completion is an empty std::function, which throws when called, so an
  // outlet has to test it first.
  if (!_sd_limit) {
    _send_cb(datagram, send_complete_type{});
    return;
  }
  // Stays false until the outlet call has returned, which is how on_send_result recognises a
  // completion run inside that call.
  auto posted = std::make_shared<bool>(false);
  auto self = shared_from_this();
  // Capturing the datagram holds its buffer for as long as the outlet keeps the completion.
  _send_cb(datagram, [self, conv, posted, datagram](bool sent) { self->on_send_result(conv, sent, posted, false, false); });
  *posted = true;
}

void ptcp_io::on_send_0cp(uint32_t conv, const packet_batch& packets, bool ack_only) {
  if (!_send_cb_0cp) return;
  if (!_sd_limit) {
    _send_cb_0cp(packets, send_complete_type{}, ack_only);
    return;
  }
  auto posted = std::make_shared<bool>(false);
  auto self = shared_from_this();
  // ack_only travels with the completion, so the engine learns which kind of batch has left.
  _send_cb_0cp(packets, [self, conv, posted, ack_only](bool sent) { self->on_send_result(conv, sent, posted, true, ack_only); },
               ack_only);
  *posted = true;
}

void ptcp_io::on_send_result(uint32_t conv, bool sent, const std::shared_ptr<bool>& posted, bool zero_copy,
                             bool ack_only) {
  // If the outlet completes at once, the flag is still false and the result is posted. The posted
  // run sets the flag and calls this method again, which then passes straight to the engine.
  if (!*posted) {
    // *check_post: a completion run inside the outlet call would re-enter the engine mid-send;
    // it runs once the call has returned.
    auto self = shared_from_this();
    boost::asio::post(io_, [self, conv, sent, posted, zero_copy, ack_only] {
      *posted = true;
      self->on_send_result(conv, sent, posted, zero_copy, ack_only);
    });
    return;
  }
  // The engine is reached by conv rather than through a held channel, so a late completion does
  // not keep a channel alive.
  send_result(conv, sent, [zero_copy, ack_only](PseudoTcp& engine) {
    if (zero_copy)
      engine.OnAsyncSend(ack_only);
    else
      engine.OnAsyncSend();
  });
}

}  // namespace wz_ptcp
