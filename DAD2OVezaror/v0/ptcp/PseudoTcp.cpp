// Engine core: construction, the connect message, segment building, the send path and closing.
#include "PseudoTcp.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ptcp_log.h"
#include "shared/ptcp/congestion_window.h"

namespace wz_ptcp_v0 {

namespace {

const wz_ptcp::engine_profile& profile() {
  // Slow start from two segments.
  using P = PseudoTcp;
  // A local static is built on the first call, so ptcp_route() is not run during static
  // initialization.
  static const wz_ptcp::engine_profile p{ptcp_route(), P::TCP_LISTEN, P::TCP_ESTABLISHED, P::TCP_CLOSED,
                                         P::kInitialRto, P::kMinRto, 2 * P::kInitialMss};
  return p;
}

}  // namespace

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now)
    : engine_core(conv, std::move(now), profile()), notify_(notify) {
  m_lasttraffic = m_lastsend;
  // The receive buffer of 61440 bytes fits the 16-bit window unscaled.
  while (m_rwnd_scale < kMaxWndScale && (m_rbuf_len >> m_rwnd_scale) > 0xffff) ++m_rwnd_scale;
}

PseudoTcp::~PseudoTcp() { PTCP0_ELOG("~PseudoTcp"); }

void PseudoTcp::applyMtu() { fit_mss(); }

// Starts the handshake from the listening state only. A result of 0 means that the connect message
// was queued, not that it left: attemptSend logs a failed transmit and returns nothing.
int PseudoTcp::Connect() {
  if (!listening()) return -1;
  m_state = TCP_SYN_SENT;
  PTCP0_ELOG(" State: TCP_SYN_SENT");
  queueConnect();
  attemptSend(SF_NONE);
  return 0;
}

void PseudoTcp::queueConnect() {
  // CTL_CONNECT, then the window-scale option: kind 3, length 1, the receive-window scale.
  const uint8_t msg[CONNECT_MSG_LEN] = {CTL_CONNECT, TCP_OPT_WND_SCALE, 1, m_rwnd_scale};
  // Stands in for the peer's window, which has not been announced yet when the connect message
  // goes out.
  m_snd_wnd = kRcvBufLen;
  (void)queue(msg, sizeof msg, true);
}

int PseudoTcp::Send(const uint8_t* data, uint32_t len) {
  // attemptSend holds back a new segment longer than m_mss and never splits one, so accepting it
  // would block everything queued behind it.
  if (len > m_mss) {
    PTCP0_ELOG("pack length more than mss");
    return -1;
  }
  const int room = send_room();
  if (room <= 0) return room;
  // A segment without payload would take no sequence space and never be acknowledged.
  if (len == 0 || data == nullptr) return 0;
  const uint32_t taken = queue(data, len, false);
  attemptSend(SF_NONE);
  return static_cast<int>(taken);
}

uint32_t PseudoTcp::segments_before(slist_t::const_iterator seg) const {
  return static_cast<uint32_t>(std::distance(m_slist.cbegin(), seg));
}

// Each segment in the ring is preceded by reserved() bytes that take no sequence space. With 28
// reserved, m_snd_una 1000 and two 500-byte segments ahead, the segment at 2000 starts at 1000 + 2
// * 28 = 1056. The result points at the reserved room, not at the payload.
uint32_t PseudoTcp::sbuf_offset(slist_t::const_iterator seg) const {
  return (seg->seq - m_snd_una) + reserved() * segments_before(seg);
}

IPseudoTcpNotify::WriteResult PseudoTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len,
                                                bool retrans) {
  if (HEADER_SIZE + len > MAX_PACKET) {
    PTCP0_ELOG("HEADER_SIZE + len <= MAX_PACKET");
    return IPseudoTcpNotify::WR_FAIL;
  }
  const uint32_t t = now();
  hl::shared_buffer buf;
  if (len == 0) {
    buf = m_ack_pool.get();
    if (buf.empty()) return IPseudoTcpNotify::WR_FAIL;
    // No ring bytes are copied into a segment without payload, so the carrier's room has to be
    // cleared here.
    std::memset(buf.data(), 0, m_head_size);
  } else {
    char* p = buf.allocate(reserved() + len);
    if (p == nullptr) return IPseudoTcpNotify::WR_FAIL;
    // Copies the reserved room together with the payload; the head is then encoded into that room,
    // directly before the payload.
    if (!m_sbuf.Peek(reinterpret_cast<uint8_t*>(p), reserved() + len, offset)) {
      PTCP0_ELOG("static_cast<uint32_t>(bytes_read) == pack_len, offset={} len={}", offset, len);
      return IPseudoTcpNotify::WR_FAIL;
    }
  }
  uint8_t* head = reinterpret_cast<uint8_t*>(buf.data()) + m_head_size;
  wz_ptcp::encode_head(head_for(seq, flags, retrans, t), head);
  m_last_ack_sent = m_rcv_nxt;

  const bool ctl = (flags & FLAG_CTL) != 0 && len > 0 && head[HEADER_SIZE] == CTL_CONNECT;
  // Depends on state and content, not on the transmit count, so a retransmitted connect message is
  // marked as well.
  const bool is_syn = ctl && m_state == TCP_SYN_SENT;
  if (is_syn)
    PTCP0_ELOG("send SYN");
  else if (ctl && m_state == TCP_SYN_RECEIVED)
    PTCP0_ELOG("send SYNACK");
  else if (len == 0 && seq == CONNECT_MSG_LEN && m_rcv_nxt == CONNECT_MSG_LEN)
    PTCP0_ELOG("send ACK");

  const auto wr = notify_ ? notify_->TcpWritePacket(buf, is_syn) : IPseudoTcpNotify::WR_FAIL;
  // Under m_sd_limit a write stays outstanding until OnAsyncSend: 2 makes that call try to send
  // again, 1 only lets it clear the mark.
  if (m_sd_limit) m_send_pending = len < m_sbuf.held() ? 2 : 1;
  m_ack_pending_since = 0;
  if (len > 0) m_lastsend = t;
  m_lasttraffic = t;
  m_bOutgoing = true;
  return wr;
}

bool PseudoTcp::transmit(slist_t::iterator seg, uint32_t now) {
  // xmit counts the first send too: an established connection sends a segment at most 15 times and
  // the next attempt fails.
  const uint32_t limit = m_state == TCP_ESTABLISHED ? 15 : 30;
  if (seg->xmit >= limit) {
    PTCP0_ELOG("too many retransmits({})", seg->xmit);
    return false;
  }
  const uint32_t n = std::min(seg->len, m_mss);
  const uint32_t offset = sbuf_offset(seg);
  if (packet(seg->seq, seg->bCtrl ? FLAG_CTL : 0, offset, n, seg->xmit != 0) == IPseudoTcpNotify::WR_FAIL) {
    PTCP0_ELOG("packet failed");
    return false;
  }
  // Only the first transmission takes new sequence space; a repeat reuses the segment's own.
  if (seg->xmit == 0) m_snd_nxt += seg->len;
  ++seg->xmit;
  // Zero means that the retransmit timer is not running. A running timer keeps its start time when
  // further segments go out.
  if (m_rto_start == 0) {
    m_rto_start = now;
    if (n > 0 && m_cur_timeout == static_cast<int32_t>(kIdleClock) && notify_) notify_->OnClockChanged();
  }
  return true;
}

void PseudoTcp::send_ack() { (void)packet(m_snd_nxt, 0, 0, 0, false); }

void PseudoTcp::send_bare(uint32_t seq) { (void)packet(seq, 0, 0, 0, false); }

void PseudoTcp::on_closed() {
  if (notify_) notify_->OnTcpClosed();
}

void PseudoTcp::on_readable() {
  if (notify_) notify_->OnTcpReadable();
}

// Sends unsent segments in order until the ring, the window or an outstanding write stops it.
// Apart from SF_RST, sflags says what to do about an acknowledgement when nothing can be sent:
// SF_NONE sends none, SF_IMMEDIATE_ACK sends one now, and other values delay it.
void PseudoTcp::attemptSend(int sflags) {
  const uint32_t t = now();
  if (sflags == SF_RST) {
    if (m_state == TCP_CLOSED) return;
    (void)packet(m_snd_nxt, FLAG_RST, 0, 0, false);
    closedown(CT_RST);
    PTCP0_ELOG("closedown");
    return;
  }
  if (m_sd_limit && sflags == SF_NONE && m_send_pending != 0) {
    m_send_pending = 2;
    return;
  }
  for (;;) {
    if (m_sd_limit && sflags == SF_NONE && m_send_pending != 0) return;
    const uint32_t window = send_window();
    const uint32_t usable = wz_ptcp::usable_window(window, in_flight());

    auto first_new = std::find_if(m_slist.begin(), m_slist.end(), [](const SSegment& s) { return s.xmit == 0; });
    uint32_t available = std::min(unsent_in_ring(segments_before(first_new)), m_mss);
    // With window 4000 and 1400 bytes ready, 900 usable gives 3600 < 4000 and nothing is sent,
    // while 1000 usable allows up to 1000 bytes.
    if (available > usable) available = usable * 4 < window ? 0 : usable;  // silly-window avoidance

    // Segments are not split: one longer than the window waits, like an empty window.
    const bool blocked = available == 0 || first_new == m_slist.end() || first_new->len > available;
    if (blocked) {
      if (sflags == SF_NONE) return;
      // The first delayed acknowledgement only records its time. A second request while that one
      // is still waiting sends it at once.
      if (sflags == SF_IMMEDIATE_ACK || m_ack_pending_since != 0) {
        send_ack();
      } else {
        m_ack_pending_since = t;
        if (m_rto_start == 0 && m_snd_wnd != 0 && notify_) notify_->OnClockChanged();
      }
      return;
    }
    // A segment that failed keeps xmit 0, so the next attemptSend picks it again.
    if (!transmit(first_new, t)) {
      PTCP0_ELOG("transmit failed");
      return;
    }
    // The data segment has carried the acknowledgement, so later rounds owe none.
    sflags = SF_NONE;
  }
}

void PseudoTcp::OnAsyncSend() {
  const uint32_t was = m_send_pending;
  m_send_pending = 0;
  if (was == 2) attemptSend(SF_NONE);
}

void PseudoTcp::Close(bool force) {
  PTCP0_ELOG("close_{}", force ? "force" : "!force");
  m_shutdown = force ? SD_FORCEFUL : SD_GRACEFUL;
  // Only a graceful close of an established connection with bytes in the ring skips the RST; it
  // records the mode and leaves the queued segments in place.
  if (force || m_state != TCP_ESTABLISHED || m_sbuf.held() == 0) {
    attemptSend(SF_RST);
    return;
  }
  PTCP0_ELOG("m_shutdown = {}, {} in buffer, {}", m_shutdown, m_sbuf.held(), m_slist.size());
}

}  // namespace wz_ptcp_v0
