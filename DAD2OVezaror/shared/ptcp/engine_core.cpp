/*
 * Keeps the send and receive bookkeeping of one pseudo-TCP connection, with state numbers and
 * timing taken from a profile. A datagram is checked, decoded into a Segment and handed to
 * process. For an acknowledgement, take_ack moves m_snd_una, release_acked then drops the covered
 * segments, and recover_after_ack adjusts the congestion window. The segment list m_slist and the
 * ring m_sbuf describe the same queued data and have to advance together. Steps that return false
 * after closedown tell the caller to stop working on the connection.
 */
#include "engine_core.h"

#include <algorithm>

#include "shared/ptcp/ack_clip.h"
#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/retransmit_timer.h"

// Lines of the engine through its generation's route; `op` names the step as the line shows it.
#define CORE_LOG_AS(op, fmtstr, ...) PTCP_ROUTE_LOG(profile_.log, op, fmtstr __VA_OPT__(, ) __VA_ARGS__)
#define CORE_LOG(fmtstr, ...) CORE_LOG_AS(__func__, fmtstr __VA_OPT__(, ) __VA_ARGS__)

namespace wz_ptcp {

const char* engine_core::close_text(close_type t) {
  switch (t) {
    case CT_RST: return "rst";
    case CT_RCVRST: return "rcvrst";
    case CT_ERR: return "err";
    case CT_TMOUT: return "tmout";
    case CT_PCLS: return "pcls";
    case CT_GCLS: return "gcls";
  }
  return "?";
}

engine_core::engine_core(uint32_t conv, clock_fn now, const engine_profile& profile)
    : profile_(profile),
      conv_(conv),
      now_(std::move(now)),
      m_state(profile.listen),
      m_rbuf_len(kRcvBufLen),
      m_rcv_wnd(kRcvBufLen),
      m_rbuf(kRcvBufLen),
      m_sbuf_len(kSndBufLen),
      m_sbuf(kSndBufLen),
      m_mss(kInitialMss),
      m_rx_rto(profile.initial_rto),
      m_ssthresh(kRcvBufLen),
      m_cwnd(profile.initial_cwnd),
      m_ack_pool(conv, 0) {
  const uint32_t t = this->now();
  m_lastrecv = t;
  m_lastsend = t;
}

void engine_core::set_head_size(uint32_t head_size) {
  m_head_size = head_size;
  m_ack_pool.set_head_size(head_size);
}

bool engine_core::NotifyPacket(const uint8_t* data, size_t len) {
  if (m_state == profile_.closed) {
    CORE_LOG("m_state == TCP_CLOSED");
    return false;
  }
  if (len > MAX_PACKET) {
    CORE_LOG("len({}) > MAX_PACKET({})", len, MAX_PACKET);
    return false;
  }
  return parse(data, static_cast<uint32_t>(len));
}

bool engine_core::parse(const uint8_t* data, uint32_t len) {
  segment_head h;
  if (!decode_head(data, len, h)) {
    CORE_LOG("size({})<head-24", len);
    return false;
  }
  Segment seg;
  seg.conv = h.conv;
  seg.seq = h.seq;
  seg.ack = h.ack;
  seg.flags = h.flags;
  seg.wnd = h.wnd;
  seg.tsval = h.tsval;
  seg.tsecr = h.tsecr;
  seg.data = data + HEADER_SIZE;
  seg.len = len - HEADER_SIZE;
  return process(seg);
}

void engine_core::fit_mss() {
  // An MTU that leaves no room for a payload keeps the smallest segment that carries one byte.
  m_mss = mss_for_mtu(m_mtu, reserved());
  // Both limits are only raised here: an MSS of 1400 lifts ssthresh to at least 2800 and cwnd to
  // at least 1400, while a smaller MSS leaves them as they were.
  m_ssthresh = std::max(m_ssthresh, 2 * m_mss);
  m_cwnd = std::max(m_cwnd, m_mss);
}

bool engine_core::listening() {
  if (m_state == profile_.listen) return true;
  CORE_LOG_AS("Connect", "conn fail: m_state({}) != TCP_LISTEN", m_state);
  return false;
}

void engine_core::closedown(close_type type) {
  if (m_state == profile_.closed) return;
  CORE_LOG("State: TCP_CLOSED({})", close_text(type));
  // The state changes before the hook runs, so a closedown made from inside on_closed returns at
  // once and the first close type stays.
  m_state = profile_.closed;
  m_close_type = type;
  on_closed();
}

// Stores one segment whole or refuses it with 0; head room counts towards the space needed, so a
// ring with exactly len bytes free is too small.
uint32_t engine_core::queue(const uint8_t* data, uint32_t len, bool ctrl) {
  const uint32_t available = m_sbuf.free_space();
  if (len + reserved() > available) {
    CORE_LOG("len({}) > available_space({})", len, available);
    return 0;
  }
  // The ring holds head room plus payload for each listed segment, so taking the heads off gives
  // the payload queued since m_snd_una. With reserved() 24 and segments of 100 and 50 bytes, held
  // is 198, the payload 150, and the new segment starts at m_snd_una + 150. This needs every
  // listed segment to be stored in the ring.
  const uint32_t payload_held = m_sbuf.held() - reserved() * static_cast<uint32_t>(m_slist.size());
  m_slist.push_back(SSegment{m_snd_una + payload_held, len, 0, ctrl, nullptr});
  // The head room is reserved, never filled in place: each transmission copies the stored
  // segment out and writes its own head.
  (void)m_sbuf.ConsumeWriteBuffer(reserved());
  uint32_t written = 0;
  if (m_sbuf.Write(data, len, &written) != SR_SUCCESS || written != len) CORE_LOG("written{}, len{}", written, len);
  return len;
}

segment_head engine_core::head_for(uint32_t seq, uint8_t flags, bool retrans, uint32_t now) const {
  segment_head h;
  h.conv = conv_;
  h.seq = seq;
  h.ack = m_rcv_nxt;
  h.flags = static_cast<uint8_t>(flags | (retrans ? FLAG_RETRANS : 0));
  // The field has 16 bits: a window of 262144 goes out as 65535 with scale 0, but as 32768 with
  // scale 3.
  h.wnd = static_cast<uint16_t>(std::min<uint32_t>(m_rcv_wnd >> m_rwnd_scale, 0xffff));
  h.tsval = now;
  h.tsecr = m_ts_recent;
  return h;
}

// Counts unsent segments with their head room. With reserved() 24, a sent segment of 100 bytes and
// an unsent one of 50, held is 198, spent is 124 and the result 74. The sum is 64 bits wide so
// that it cannot wrap, and a spent total above held gives 0.
uint32_t engine_core::unsent_in_ring(uint64_t segments_sent) const {
  const uint64_t spent = uint64_t(in_flight()) + uint64_t(reserved()) * segments_sent;
  return m_sbuf.held() > spent ? static_cast<uint32_t>(m_sbuf.held() - spent) : 0;
}

uint32_t engine_core::send_window() const {
  return std::min(m_snd_wnd, cwnd_with_limited_transmit(m_cwnd, m_dup_acks, m_mss));
}

// Until the peer has told its window, any length fits.
bool engine_core::fits_peer_window(uint32_t len) const {
  return !m_snd_wnd_told || len <= usable_window(m_snd_wnd, in_flight());
}

int engine_core::send_room() {
  if (m_state != profile_.established) {
    CORE_LOG_AS("Send", "conn fail: m_state({}) != TCP_ESTABLISHED", m_state);
    return -1;
  }
  if (m_sbuf.free_space() == 0) {
    m_bWriteEnable = true;
    CORE_LOG_AS("Send", "m_sbuf full");
    return 0;
  }
  return 1;
}

bool engine_core::recv_open() {
  if (m_state == profile_.established) return true;
  CORE_LOG_AS("Recv", "conn fail: m_state({}) != TCP_ESTABLISHED", m_state);
  return false;
}

bool engine_core::take_reset(const Segment& seg) {
  if ((seg.flags & FLAG_RESET) == 0) return false;
  // Unread bytes put off the close: m_state stays as it is, so recv_open does not start refusing
  // reads because of the reset.
  if (m_rbuf.held() > 0)
    m_shutdown = SD_PASSIVE;
  else
    closedown(CT_RCVRST);
  return true;
}

// During a graceful close only an acknowledgement above m_snd_una and up to m_snd_nxt is of use,
// as it drains the list. Such a segment goes on with its payload cut off, so seg is changed for
// the caller; true means drop it.
bool engine_core::closing_ignores(Segment& seg) {
  if (m_shutdown != SD_GRACEFUL) return false;
  if (m_slist.empty() || !after32(seg.ack, m_snd_una) || after32(seg.ack, m_snd_nxt)) {
    CORE_LOG_AS("process", "closing, ignore seq{}({})", seg.seq, seg.len);
    return true;
  }
  if (seg.len > 0) {
    CORE_LOG_AS("process", "seg.len {}->0", seg.len);
    seg.len = 0;
  }
  return false;
}

void engine_core::note_timestamp(const Segment& seg) {
  // Only a segment that covers m_last_ack_sent sets the echoed time. With 500 last acknowledged,
  // bytes 400 to 599 count, while a segment starting at 600 or one without payload does not.
  if (!after32(seg.seq, m_last_ack_sent) && before32(m_last_ack_sent, seg.seq + seg.len)) m_ts_recent = seg.tsval;
}

// Returns the bytes newly acknowledged, 0 for none. release_acked has to follow before the next
// clip_ack or queue, since both rely on the list starting at m_snd_una.
uint32_t engine_core::take_ack(const Segment& seg, uint32_t now) {
  // Acknowledgements end on segment boundaries; one ending inside a segment (a misbehaving
  // peer) counts only up to the last whole segment, so the list and the ring stay aligned.
  const uint32_t ack = clip_ack(m_slist, m_snd_una, seg.ack);
  if (ack != seg.ack) CORE_LOG_AS("process", "ack {} inside a segment, taken as {}", seg.ack, ack);
  if (ack == m_snd_una) return 0;
  (void)rtt_sample(now, seg.tsecr, {profile_.min_rto, kMaxRto}, m_srtt, m_rttvar, m_rx_rto);
  m_snd_wnd = static_cast<uint32_t>(seg.wnd) << m_swnd_scale;  // the scale is 0 unless announced
  m_snd_wnd_told = true;
  const uint32_t acked = ack - m_snd_una;
  m_snd_una = ack;
  m_rto_start = m_snd_una == m_snd_nxt ? 0 : now;
  return acked;
}

engine_core::released_segments engine_core::release_acked() {
  released_segments r;
  while (!m_slist.empty() && !after32(m_slist.front().seq + m_slist.front().len, m_snd_una)) {
    const SSegment& s = m_slist.front();
    // A segment with its own pkt takes nothing from the ring, so its bytes are only added up. The
    // others give back head room and payload together, which keeps the ring's front at the first
    // listed segment.
    if (s.pkt)
      r.packet_bytes += s.len;
    else
      (void)m_sbuf.ConsumeReadData(reserved() + s.len);
    ++r.segments;
    m_slist.pop_front();
  }
  return r;
}

void engine_core::take_window(const Segment& seg, uint32_t shown_len) {
  const uint32_t old = m_snd_wnd;
  m_snd_wnd = static_cast<uint32_t>(seg.wnd) << m_swnd_scale;
  m_snd_wnd_told = true;
  if (old > m_snd_wnd && old - m_snd_wnd > 1284)
    CORE_LOG_AS("process", "m_snd_wnd change({}->{}, {})", old, m_snd_wnd, shown_len);
}

// Runs after m_snd_una has moved and the list is trimmed, so in a partial acknowledgement the
// front segment is the next one missing. Below three duplicates the window grows normally; from
// m_recover on, recovery ends.
bool engine_core::recover_after_ack(uint32_t now, uint32_t acked, uint32_t segments) {
  if (m_dup_acks < 3) {
    m_dup_acks = 0;
    m_cwnd = cwnd_after_ack(m_cwnd, m_ssthresh, m_mss, segments);
  } else if (before32(m_snd_una, m_recover)) {
    if (!retransmit_first(now)) return false;
    m_cwnd = cwnd_after_partial_ack(m_cwnd, m_mss, acked);
  } else {
    m_cwnd = cwnd_on_recovery_end(m_ssthresh, in_flight(), m_mss);
    m_dup_acks = 0;
  }
  return true;
}

uint8_t engine_core::count_duplicate() {
  // With nothing in flight a repeated acknowledgement is no sign of loss, so the count restarts.
  m_dup_acks = m_snd_nxt == m_snd_una ? 0 : next_duplicate_count(m_dup_acks);
  return m_dup_acks;
}

bool engine_core::fast_retransmit(uint32_t now, uint32_t cap) {
  if (!retransmit_first(now)) return false;
  // Marks the end of what was sent before the loss showed; recover_after_ack treats
  // acknowledgements below it as partial.
  m_recover = m_snd_nxt;
  m_ssthresh = ssthresh_after_loss(in_flight(), m_mss);
  m_cwnd = cwnd_on_fast_retransmit(m_ssthresh, m_mss, cap);
  return true;
}

// An empty list counts as success. A failed transmit has already closed the engine when false
// comes back.
bool engine_core::retransmit_first(uint32_t now) {
  if (m_slist.empty()) return true;
  if (!transmit(m_slist.begin(), now)) {
    CORE_LOG("recovery retransmit failed");
    closedown(CT_ERR);
    return false;
  }
  return true;
}

bool engine_core::wants_answer(const Segment& seg, bool acked_new, uint32_t now) {
  if (seg.len > 0) {
    m_bare_answers.payload_arrived();
    return true;
  }
  if (seg.seq == m_rcv_nxt) return false;
  // A new acknowledgement is tested first, so its answer uses up none of the bare-answer
  // allowance.
  return acked_new || m_bare_answers.answer(now);
}

arrival_result engine_core::receive_payload(const Segment& seg, bool control) {
  // Any shutdown outranks the control mark.
  const payload_use use = m_shutdown != SD_NONE ? payload_use::closed
                          : control             ? payload_use::control
                                                : payload_use::data;
  const auto got =
      reassemble<std::list<RSegment>>({m_rbuf, m_rlist, m_rcv_nxt, m_rcv_wnd}, seg.seq, seg.data, seg.len, use);
  if (got.kind == arrival::duplicate)
    CORE_LOG_AS("process", "dup recv {}, m_rcv_nxt={}", seg.seq, m_rcv_nxt);
  else if (got.kind == arrival::no_room)
    CORE_LOG_AS("process", "drop{}-{}", seg.seq, seg.len);
  return got;
}

void engine_core::data_arrived() {
  if (m_bReadEnable) {
    // The flag is a one-shot request, cleared before the hook so that the hook can set it again.
    m_bReadEnable = false;
    on_readable();
  } else if (m_rbuf.free_space() < m_mss) {
    m_wnd_update_pending = true;
  }
}

void engine_core::reopen_window(uint32_t read) {
  m_rcv_wnd += read;
  const uint32_t free = m_rbuf.free_space();
  // The window jumps to the ring's free space only when that gains min(half the ring, one MSS).
  // With an MSS of 1400 a gap of 1000 is left to grow, a gap of 1400 is taken.
  if (free > m_rcv_wnd && free - m_rcv_wnd >= std::min(m_rbuf_len / 2, m_mss)) m_rcv_wnd = free;
}

bool engine_core::probe_window(uint32_t now) {
  if (m_slist.empty() || !window_probe_due(m_slist.front().len, m_snd_wnd, m_mss, m_lastsend, m_rx_rto, now))
    return true;
  // The mark stays at the first probe without an answer, so silence is measured from there and not
  // from the latest probe. After a probe at 1000, one at 4000 with nothing received keeps 1000; a
  // segment received at 1200 makes 4000 the new mark.
  const bool unanswered = m_window_probed && !after32(m_lastrecv, m_window_probed_at);
  if (unanswered && silent_for(now, m_window_probed_at, kProbeSilence)) {
    CORE_LOG_AS("NotifyClock", "more than 15000(now{}, m_lastrecv{})", now, m_lastrecv);
    closedown(CT_TMOUT);
    return false;
  }
  if (!unanswered) {
    m_window_probed = true;
    m_window_probed_at = now;
  }
  probe(now);
  // Each probe lengthens the wait for the next one, up to kMaxRto.
  m_rx_rto = backed_off(m_rx_rto, kMaxRto);
  return true;
}

void engine_core::probe(uint32_t now) {
  CORE_LOG("probe window,snd_nxt={}, m_rx_rto={}, len={}, m_snd_wnd={}", m_snd_nxt, m_rx_rto,
           m_slist.empty() ? 0u : m_slist.front().len, m_snd_wnd);
  // A peer that has received everything expects m_snd_nxt, so the number before it is out of place
  // there and draws an answer under the wants_answer rule.
  send_bare(m_snd_nxt - 1);
  m_lastsend = now;
}

}  // namespace wz_ptcp
