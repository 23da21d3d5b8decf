// Engine core: construction, segment building, send path and closing.
#include "PseudoTcp.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp {

namespace {

// The first ten MTU plateaus of RFC 1191.
constexpr uint16_t MTU_PLATEAUS[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296};

// Built on the first call and shared by all engines, so it must hold nothing that belongs to one
// connection.
const engine_profile& profile() {
  // Starts with a window of thirty segments.
  using P = PseudoTcp;
  static const engine_profile p{ptcp_route(), P::TCP_LISTEN, P::TCP_ESTABLISHED, P::TCP_CLOSED,
                                P::kInitialRto, P::kMinRto, 30 * P::kInitialMss};
  return p;
}

}  // namespace

// notify may be null: the callbacks are then skipped. zero_copy decides which entry point accepts
// data, Send without it and SendPackets with it.
PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now, bool zero_copy)
    : engine_core(conv, std::move(now), profile()), notify_(notify), m_0cp(zero_copy) {}

PseudoTcp::~PseudoTcp() { PTCP_ELOG("~PseudoTcp"); }

// Takes the first plateau that is not above m_mtu; the table must stay in descending order. An
// m_mtu of 1400 skips 1492 and stops at 1006, level 7. Level 9 is also the fallback when even 296
// is too large.
void PseudoTcp::updateMss() {
  m_mss_level = 9;
  for (uint32_t i = 0; i < 9; ++i) {
    if (MTU_PLATEAUS[i] <= m_mtu) {
      m_mss_level = i;
      break;
    }
  }
  fit_mss();
}

// There is no handshake here: the state becomes established at once. The segment size is set
// before OnTcpOpened, because that callback runs inside this call and may already send.
int PseudoTcp::Connect() {
  if (!listening()) return -1;
  m_state = TCP_ESTABLISHED;
  updateMss();
  if (notify_) notify_->OnTcpOpened();
  return 0;
}

// Returns the bytes queued, which may be fewer than len: with m_mss 1000, a write of 3000 returns
// 1000 and the caller must offer the rest again. A room of zero or less is returned unchanged.
int PseudoTcp::Send(const uint8_t* data, uint32_t len) {
  if (m_0cp) {
    PTCP_ELOG("Send(char*) is for 1cp only");
    return -1;
  }
  const int room = send_room();
  if (room <= 0) return room;
  // One segment per call: a longer write would be sent cut to m_mss while counted whole.
  const uint32_t taken = len == 0 || data == nullptr ? 0 : queue(data, std::min(len, m_mss), false);
  if (!m_sd_limit || _async_state == 1) attemptSend("Send", 0);
  return static_cast<int>(taken);
}

// Queues the caller's buffers without copying. Each packet's second value counts the reserved head
// room too: with 40 bytes reserved, 1040 means 1000 of payload. The list shares the buffers for
// retransmission, so the caller must not reuse them while they are listed.
int PseudoTcp::SendPackets(const packet_batch& packets) {
  if (!m_0cp) return -1;
  if (m_state != TCP_ESTABLISHED) {
    PTCP_ELOG("conn fail: m_state({}) != TCP_ESTABLISHED", m_state);
    return -1;
  }
  // The whole batch is checked before anything is queued, so one bad packet rejects it without
  // leaving a part behind.
  for (const auto& p : packets) {
    if (!p || p->second > p->first.size() || p->second < reserved() || p->second - reserved() > m_mss) return -1;
  }
  uint32_t taken = 0;
  for (const auto& p : packets) {
    const uint32_t len = p->second - reserved();
    if (len == 0) continue;
    // Sequence numbers continue after all buffered bytes: with m_snd_una 5000 and 300 bytes
    // buffered, the next segment starts at 5300.
    m_slist.push_back(SSegment{m_snd_una + m_buffered_len, len, 0, false, p});
    m_buffered_len += len;
    taken += len;
  }
  if (m_buffered_len > kZeroCopyWritable) m_bWriteEnable = true;
  if (!m_sd_limit || _async_state == 1) attemptSend("Send", 0);
  return static_cast<int>(taken);
}

// Counts the segments listed ahead of seq. When no segment starts there, as when everything listed
// has been sent, the result is the full list size.
size_t PseudoTcp::segments_before(uint32_t seq) const {
  size_t k = 0;
  for (const auto& s : m_slist) {
    if (s.seq == seq) break;
    ++k;
  }
  return k;
}

// Builds one segment. Zero-copy data joins the batch, a zero-copy segment without payload leaves
// at once, and otherwise the bytes come from the send ring. Each completed send also records
// m_rcv_nxt as acknowledged and clears the pending acknowledgement.
void PseudoTcp::packet(const char* caller, uint32_t seq, uint8_t flags, uint32_t offset,
                       uint32_t len, bool retrans, SSegment* seg, bool batch) {
  if (HEADER_SIZE + len > MAX_PACKET) return;
  const uint32_t t = now();
  const segment_head h = head_for(seq, flags, retrans, t);

  if (m_0cp) {
    if (len > 0 && seg != nullptr && seg->pkt) {
      // The head is written into the application's buffer in place.
      encode_head(h, seg->pkt->first.data() + m_head_size);
      m_last_ack_sent = m_rcv_nxt;
      m_bat_packets.push_back(seg->pkt);
      m_bat_seqs.push_back(seq);
      // A segment sent outside a batch flushes the list, taking along the packets collected before
      // it.
      if (!batch) hand_over_batch(t);
    } else {
      auto pkt = std::make_shared<packet_t>(std::vector<uint8_t>(reserved(), 0), static_cast<uint16_t>(reserved()));
      encode_head(h, pkt->first.data() + m_head_size);
      m_last_ack_sent = m_rcv_nxt;
      if (notify_) (void)notify_->TcpWritePacket(packet_batch{pkt}, true);
    }
    m_ack_pending_since = 0;
    if (len > 0) m_lastsend = t;
    return;
  }

  hl::shared_buffer buf;
  if (len > 0) {
    // The ring keeps head room in front of each segment, so the peek covers both and the head is
    // then written over the reserved part.
    const uint32_t size = reserved() + len;
    char* p = buf.allocate(size);
    if (p == nullptr) return;  // the retransmission rules resend what this would have carried
    if (!m_sbuf.Peek(reinterpret_cast<uint8_t*>(p), size, offset)) {
      PTCP_ELOG("[{}] segment outside the send ring, offset={} len={}", caller, offset, len);
      return;
    }
  } else {
    buf = m_ack_pool.get();
    if (buf.empty()) return;
    // encode_head starts at m_head_size, so without this the outer head room would keep whatever
    // the pooled buffer held.
    std::memset(buf.data(), 0, m_head_size);
    if (m_rcv_nxt == 0 && seq != 0)
      PTCP_ELOG("[{}]ack0 mslist{}, wait={}-({}-{})={}, wnd={}~{}~{}", caller, m_slist.size(),
                m_sbuf.held(), m_snd_nxt, m_snd_una, m_sbuf.held() - in_flight(), m_snd_wnd,
                m_cwnd, m_snd_wnd);
  }
  encode_head(h, reinterpret_cast<uint8_t*>(buf.data()) + m_head_size);
  m_last_ack_sent = m_rcv_nxt;
  if (notify_) (void)notify_->TcpWritePacket(buf);
  // State 1 lets the next send go. 2 and 3 both mean a send is outstanding, and 3 adds that more
  // data waits, which makes OnAsyncSend resume.
  if (m_sd_limit) _async_state = m_sbuf.held() > len ? 3 : 2;
  m_ack_pending_since = 0;
  if (len > 0) m_lastsend = t;
}

// Passes the collected packets on in one call and restarts the retransmission time for them.
void PseudoTcp::hand_over_batch(uint32_t now) {
  if (m_bat_packets.empty()) return;
  if (notify_) (void)notify_->TcpWritePacket(m_bat_packets, false);
  m_rto_start = now;
  if (m_sd_limit) {
    // Kept until OnAsyncSend reports the batch as gone.
    const uint32_t last_len = m_slist.empty() ? 0 : m_slist.front().len;
    // With an empty ring and a single listed segment of 1000 bytes, 1000 buffered gives 2; a
    // second such segment makes it 2000 and gives 3.
    _async_state = (m_sbuf.held() > last_len || last_len < m_buffered_len) ? 3 : 2;
  } else {
    m_bat_packets.clear();
    m_bat_seqs.clear();
  }
}

// Asks for a new clock only when the retransmission deadline is more than 100 ahead of the armed
// one: a deadline of 5000 against 5050 is left alone, against 5200 it rearms.
void PseudoTcp::rearm_check(uint32_t now, uint32_t una) {
  (void)now;
  if (diff32(m_rto_start + m_rx_rto, m_last_clock + static_cast<uint32_t>(m_last_timeout)) + 100 < 0) {
    if (notify_) notify_->OnTcpRearmClock(una);
  }
}

// Sends or resends one listed segment. While a send is outstanding in send-limit mode, it only
// notes the sequence number and still returns true; false means the transmit limit is reached.
bool PseudoTcp::transmit(slist_t::iterator seg, uint32_t now, bool batch) {
  if (!batch && m_sd_limit && _async_state != 1) {
    m_pending_seq = seg->seq;
    return true;
  }
  const uint32_t limit = m_state == TCP_ESTABLISHED ? 15 : 30;
  if (seg->xmit >= limit) {
    PTCP_ELOG("too many retransmits({})", seg->xmit);
    return false;
  }
  const uint32_t nTransmit = m_0cp ? seg->len : std::min(seg->len, m_mss);
  const auto k = static_cast<uint32_t>(std::distance(m_slist.begin(), seg));
  uint32_t offset = 0;
  if (seg->seq != m_snd_una) {
    if (before32(seg->seq, m_snd_una))
      PTCP_ELOG("wrong offset({}-{}={})", seg->seq, m_snd_una, seg->seq - m_snd_una);
    // Skips the head room of the k segments before this one. With m_snd_una 5000, 40 bytes
    // reserved and segments of 1000, the third has sequence 7000 and k 2, so its offset is 2000 +
    // 80 = 2080.
    offset = seg->seq - m_snd_una + (m_0cp ? 0 : reserved() * k);
  }
  packet("transmit", seg->seq, seg->bCtrl ? FLAG_CTRL : 0, offset, nTransmit, seg->xmit != 0, &*seg, batch);
  // Only a first transmission advances m_snd_nxt; a resend covers bytes already counted as in
  // flight.
  if (seg->xmit == 0) m_snd_nxt += seg->len;
  if (seg->xmit < 255) ++seg->xmit;
  if (m_rto_start == 0) m_rto_start = now;
  if (nTransmit > 0 && !batch) rearm_check(now, m_snd_una);
  return true;
}

// Sends what the windows allow, then settles the acknowledgement. sflags 0 asks for data only, 1
// for an acknowledgement that may wait, 2 for one at once, and 3 sends a reset and closes, even
// while an earlier send is outstanding.
void PseudoTcp::attemptSend(const char* caller, int sflags) {
  const uint32_t t = now();
  if (m_sd_limit && sflags == 0 && _async_state != 1) {
    _async_state = 3;
    return;
  }
  if (sflags == 3) {
    if (m_state == TCP_CLOSED) return;
    packet(caller, m_snd_nxt, FLAG_RESET, 0, 0, false);
    closedown(CT_RST);
    PTCP_ELOG("closedown");
    return;
  }
  m_batching = true;
  for (;;) {
    if (m_sd_limit && sflags == 0 && _async_state != 1) break;
    const uint32_t cwnd = cwnd_with_limited_transmit(m_cwnd, m_dup_acks, m_mss);
    const uint32_t nWindow = send_window();
    const uint32_t nInFlight = in_flight();
    const uint32_t nUseable = usable_window(nWindow, nInFlight);
    bool batch = false;
    uint32_t nAvailable = 0;
    if (!m_0cp) {
      nAvailable = std::min({m_mss, unsent_in_ring(segments_before(m_snd_nxt)), nUseable});
      m_batching = false;
      if (nAvailable == 0) break;
    } else {
      const uint32_t rest = m_buffered_len > nInFlight ? m_buffered_len - nInFlight : 0;
      nAvailable = std::min(rest, nUseable);
      // A batch holds at most the congestion window in segments, capped by kMaxBatch: a cwnd of
      // 10000 with m_mss 1000 allows 10 under that cap. The inner max avoids a division by zero.
      const size_t limit = std::min<size_t>(cwnd / std::max<uint32_t>(m_mss, 1), kMaxBatch);
      // The last segment goes with batch false, which makes packet flush the list. With m_mss
      // 1000, ample window and limit, and segments of 1000, 1000 and 500, rest is 2500, 1500, then
      // 500, so the third sends all three.
      batch = nUseable >= 2 * m_mss && rest > m_mss && m_bat_packets.size() < limit;
      m_batching = batch;
      if (nAvailable == 0) {
        // With nothing more available, the loop goes on only if a collected batch still has to
        // leave.
        if (m_bat_packets.empty() || _async_state != 1) break;
        PTCP_ELOG("bibibib, size={}&&{}, nWindow={},nInFlight={}, nUseable={}, nAvailable={}, m_mss={}, _async_state={}",
                  m_bat_packets.size(), m_bat_seqs.size(), nWindow, nInFlight, nUseable, nAvailable, m_mss,
                  _async_state);
        batch = false;
        m_batching = false;
      } else if (_async_state != 1) {
        break;
      }
    }
    auto it = std::find_if(m_slist.begin(), m_slist.end(), [](const SSegment& s) { return s.xmit == 0; });
    if (it == m_slist.end()) {
      // Everything listed is on its way: what is left is the batch built so far.
      if (m_0cp) hand_over_batch(t);
      break;
    }
    // A segment is sent whole or not at all, so one too large for the peer's window ends the loop
    // after the batch is flushed.
    if (!fits_peer_window(it->len)) {
      if (m_0cp && _async_state == 1) hand_over_batch(t);
      break;
    }
    if (!transmit(it, t, batch)) {
      PTCP_ELOG("transmit failed");
      m_batching = false;
      return;
    }
    // Data carries the acknowledgement, so a requested bare one is dropped.
    sflags = 0;
  }
  // Nothing built for a batch outlives the call unless send-limit mode holds it.
  if (m_0cp && !m_sd_limit && !m_bat_packets.empty()) hand_over_batch(t);
  // A first request with 1 only starts the delay below; a second one finds it pending and is sent
  // here.
  if (sflags == 2 || (sflags != 0 && m_ack_pending_since != 0)) {
    if (m_rcv_nxt == 0)
      PTCP_ELOG("[{}] send ack nWindow={},nInFlight={}, m_mss={}", caller, m_snd_wnd, in_flight(), m_mss);
    packet("attemptSend", m_snd_nxt, 0, 0, 0, false);
  } else if (sflags == 1) {
    m_ack_pending_since = t;
    // With no retransmission time running, the armed clock may be too late for the delayed
    // acknowledgement.
    if (m_rto_start == 0 && m_snd_wnd != 0 && notify_) notify_->OnTcpRearmClock(m_snd_una);
  }
  m_batching = false;
}

void PseudoTcp::OnAsyncSend() {
  const uint32_t was = _async_state;
  _async_state = 1;
  if (was == 3) attemptSend("OnAsyncSend", 0);
}

void PseudoTcp::OnAsyncSend(bool ack_only) {
  if (!m_0cp) {
    OnAsyncSend();
    return;
  }
  // The end of a bare acknowledgement says nothing about the batch, so its packets and the state
  // stay as they are.
  if (ack_only) {
    if (_async_state == 1) attemptSend("OnAsyncSend", 0);
    return;
  }
  m_bat_packets.clear();
  m_bat_seqs.clear();
  _async_state = 1;
  // A segment deferred by transmit goes before new data. It may have left the list meanwhile, and
  // then it is not sent.
  if (m_pending_seq != 0 && !m_slist.empty()) {
    const uint32_t seq = m_pending_seq;
    m_pending_seq = 0;
    auto it = std::find_if(m_slist.begin(), m_slist.end(), [seq](const SSegment& s) { return s.seq == seq; });
    if (it != m_slist.end() && !transmit(it, now())) {
      closedown(CT_ERR);
      return;
    }
  } else if (m_buffered_len > in_flight()) {
    attemptSend("OnAsyncSend", 0);
  }
}

// A graceful close with bytes still buffered only records m_shutdown and returns, leaving the
// connection established. With an empty buffer or force, the reset goes out at once.
void PseudoTcp::Close(bool force) {
  PTCP_ELOG("close_{}", force ? "force" : "!force");
  m_shutdown = force ? SD_FORCEFUL : SD_GRACEFUL;
  if (m_state == TCP_CLOSED) return;
  if (force || m_state != TCP_ESTABLISHED || buffered() == 0) {
    attemptSend("Close", 3);
    return;
  }
  PTCP_ELOG("m_shutdown = {}, {} in buffer, {}", m_shutdown, buffered(),
            m_slist.empty() ? 0u : m_slist.front().seq);
}

void PseudoTcp::on_closed() {
  if (notify_) notify_->OnTcpClosed();
}

void PseudoTcp::on_readable() {
  if (notify_) notify_->OnTcpReadReady();
}

// Sends a segment without payload at the given sequence number; in zero-copy mode it bypasses the
// batch.
void PseudoTcp::send_bare(uint32_t seq) { packet("NotifyClock", seq, 0, 0, 0, false); }

}  // namespace wz_ptcp
