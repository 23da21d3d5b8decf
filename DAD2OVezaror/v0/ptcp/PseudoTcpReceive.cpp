// Engine receive path: parsing, connect options, acknowledgements, congestion window,
// reassembly and reading.
#include <algorithm>

#include "PseudoTcp.h"
#include "ptcp_log.h"
#include "shared/ptcp/ack_clip.h"
#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/reassembly.h"
#include "shared/ptcp/rtt_estimator.h"

namespace wz_ptcp_v0 {

using wz_ptcp::after32;
using wz_ptcp::before32;

bool PseudoTcp::NotifyPacket(const uint8_t* data, size_t len) {
  if (m_state == TCP_CLOSED) {
    PTCP0_ELOG("m_state == TCP_CLOSED");
    return false;
  }
  if (len > MAX_PACKET) {
    PTCP0_ELOG("len({}) > MAX_PACKET({})", len, MAX_PACKET);
    return false;
  }
  return parse(data, static_cast<uint32_t>(len));
}

bool PseudoTcp::parse(const uint8_t* data, uint32_t len) {
  wz_ptcp::segment_head h;
  if (!wz_ptcp::decode_head(data, len, h)) {
    PTCP0_ELOG("size({})<head-24", len);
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

void PseudoTcp::set_snd_wnd(uint16_t wnd) { m_snd_wnd = static_cast<uint32_t>(wnd) << m_swnd_scale; }

void PseudoTcp::applyOption(uint8_t kind, const uint8_t* data, uint32_t len) {
  if (kind == TCP_OPT_MSS) {
    PTCP0_ELOG("Peer specified MSS option which is not supported.");
  } else if (kind == TCP_OPT_WND_SCALE) {
    if (len != 1) {
      PTCP0_ELOG("Invalid window scale option received.");
      return;
    }
    // A shift beyond 14 (RFC 7323) would overflow the 32-bit window.
    m_swnd_scale = std::min(data[0], kMaxWndScale);
  }
}

void PseudoTcp::parseOptions(const uint8_t* data, uint32_t len) {
  bool wnd_scale = false;
  uint32_t pos = 0;
  while (pos < len) {
    const uint8_t kind = data[pos++];
    if (kind == TCP_OPT_EOL) break;
    if (kind == TCP_OPT_NOOP) continue;
    if (pos >= len) {
      PTCP0_ELOG("Invalid option length received.");
      return;
    }
    const uint8_t opt_len = data[pos++];
    if (opt_len > len - pos) {
      PTCP0_ELOG("Invalid option length received.");
      return;
    }
    applyOption(kind, data + pos, opt_len);
    if (kind == TCP_OPT_WND_SCALE) wnd_scale = true;
    pos += opt_len;
  }
  if (!wnd_scale) PTCP0_ELOG("Peer doesn't support window scaling");
}

bool PseudoTcp::process(Segment& seg) {
  const uint32_t now = this->now();
  m_nodata = 0;
  m_lastrecv = now;
  m_lasttraffic = now;
  m_bOutgoing = false;

  if (seg.flags & FLAG_RST) {
    PTCP0_ELOG("recv FLAG_RST");
    if (m_rbuf.held() > 0)
      m_shutdown = SD_PASSIVE;
    else
      closedown(CT_RCVRST);
    return true;
  }

  if (m_shutdown == SD_GRACEFUL) {
    if (m_slist.empty() || !after32(seg.ack, m_snd_una) || after32(seg.ack, m_snd_nxt)) {
      PTCP0_ELOG("closing, ignore seq{}({})", seg.seq, seg.len);
      return true;
    }
    if (seg.len > 0) {
      PTCP0_ELOG("seg.len {}->0", seg.len);
      seg.len = 0;
    }
  }

  bool connect_seg = false;
  if (seg.flags & FLAG_CTL) {
    if (seg.len == 0) {
      PTCP0_ELOG("Missing control code");
      return false;
    }
    if (seg.data[0] != CTL_CONNECT) {
      PTCP0_ELOG("Unknown control code:{}", seg.data[0]);
      return false;
    }
    connect_seg = true;
    parseOptions(seg.data + 1, seg.len - 1);
    if (m_state == TCP_LISTEN) {
      m_state = TCP_SYN_RECEIVED;
      PTCP0_ELOG("State: TCP_SYN_RECEIVED");
      queueConnect();
    } else if (m_state == TCP_SYN_RECEIVED) {
      PTCP0_ELOG("State: TCP_SYN_RECEIVED AGAIN");
      queueConnect();
    } else if (m_state == TCP_SYN_SENT) {
      m_state = TCP_ESTABLISHED;
      PTCP0_ELOG("State: TCP_ESTABLISHED");
      applyMtu();
      if (notify_) notify_->OnTcpOpened();
      if (m_state == TCP_CLOSED) return true;
    }
  }

  if (!after32(seg.seq, m_ts_lastack) && before32(m_ts_lastack, seg.seq + seg.len)) m_ts_recent = seg.tsval;

  if (after32(seg.ack, m_snd_una) && !after32(seg.ack, m_snd_nxt)) {
    // Acknowledgements end on segment boundaries; one ending inside a segment counts only up to
    // the last whole segment, so the list and the ring stay aligned.
    const uint32_t ack = wz_ptcp::clip_ack(m_slist, m_snd_una, seg.ack);
    if (ack != seg.ack) PTCP0_ELOG("ack {} inside a segment, taken as {}", seg.ack, ack);
    if (ack != m_snd_una) {
      (void)wz_ptcp::rtt_sample(now, seg.tsecr, {kMinRto, kMaxRto}, m_rx_srtt, m_rx_rttvar, m_rx_rto);
      set_snd_wnd(seg.wnd);
      const uint32_t acked = ack - m_snd_una;
      m_snd_una = ack;
      m_rto_base = m_snd_una == m_snd_nxt ? 0 : now;
      uint32_t left = acked;
      while (left > 0 && !m_slist.empty() && m_slist.front().len <= left) {
        left -= m_slist.front().len;
        (void)m_sbuf.ConsumeReadData(m_slist.front().len + reserved());
        m_slist.pop_front();
      }
      if (m_dup_acks < 3) {
        m_dup_acks = 0;
        m_cwnd = wz_ptcp::cwnd_after_ack(m_cwnd, m_ssthresh, m_mss, 1);
      } else if (before32(m_snd_una, m_recover)) {
        if (!retransmit_first(now, "recovery")) return false;
        m_cwnd = wz_ptcp::cwnd_after_partial_ack(m_cwnd, m_mss, acked);
      } else {
        m_cwnd = wz_ptcp::cwnd_on_recovery_end(m_ssthresh, in_flight(), m_mss);
        m_dup_acks = 0;
      }
    }
  } else if (seg.ack == m_snd_una) {
    const uint32_t old = m_snd_wnd;
    set_snd_wnd(seg.wnd);
    if (old > m_snd_wnd && old - m_snd_wnd > 1284) PTCP0_ELOG("m_snd_wnd change({}->{}, {})", old, m_snd_wnd, seg.len);
    if (seg.len == 0) {
      if (m_snd_nxt == m_snd_una) {
        m_dup_acks = 0;
      } else {
        m_dup_acks = wz_ptcp::next_duplicate_count(m_dup_acks);
        if (m_dup_acks == 3) {
          if (!retransmit_first(now, "recovery")) return false;
          if (2 * m_rx_rto < static_cast<uint32_t>(std::max(m_cur_timeout, 0))) {
            PTCP0_ELOG("reset_clock m_cur_timeout={}, m_rx_rto={}", m_cur_timeout, m_rx_rto);
            if (notify_) notify_->OnClockChanged();
          }
          m_recover = m_snd_nxt;
          m_ssthresh = wz_ptcp::ssthresh_after_loss(in_flight(), m_mss);
          m_cwnd = wz_ptcp::cwnd_on_fast_retransmit(m_ssthresh, m_mss, kNoRecoveryCap);
        } else if (m_dup_acks > 3) {
          m_cwnd += m_mss;
        }
      }
    }
  }

  if (m_state == TCP_SYN_RECEIVED && !connect_seg) {
    m_state = TCP_ESTABLISHED;
    PTCP0_ELOG("State: TCP_ESTABLISHED");
    applyMtu();
    if (notify_) notify_->OnTcpOpened();
    if (m_state == TCP_CLOSED) return true;
  }

  if (m_bWriteEnable && m_sbuf.held() < kWritableLimit) {
    m_bWriteEnable = false;
    if (notify_) notify_->OnTcpWritable();
    if (m_state == TCP_CLOSED) return true;
  }

  int sflags = (seg.len > 0 || seg.seq != m_rcv_nxt) ? SF_IMMEDIATE_ACK : SF_NONE;

  bool new_data = false;
  if (seg.len > 0) {
    // Control payload and data after a close take sequence space but are not stored.
    const bool discard = connect_seg || m_shutdown != SD_NONE;
    const auto got = wz_ptcp::reassemble<std::list<RSegment>>({m_rbuf, m_rlist, m_rcv_nxt, m_rcv_wnd}, seg.seq,
                                                              seg.data, seg.len, discard, false);
    if (got.kind == wz_ptcp::arrival::duplicate)
      PTCP0_ELOG("dup recv {}, m_rcv_nxt={}", seg.seq, m_rcv_nxt);
    else if (got.kind == wz_ptcp::arrival::no_room)
      PTCP0_ELOG("drop{}-{}", seg.seq, seg.len);
    if (got.range_joined) sflags = SF_IMMEDIATE_ACK;
    new_data = got.new_data;
  }

  if (m_rbuf.free_space() < m_mss) sflags = SF_DELAYED_ACK;
  attemptSend(sflags);
  if (m_state == TCP_CLOSED) return true;

  if (m_shutdown == SD_GRACEFUL && m_sbuf.held() == 0) {
    PTCP0_ELOG("SD_GRACEFUL & sbuf empty=>close");
    attemptSend(SF_RST);
    return true;
  }
  if (new_data) {
    if (m_bReadEnable) {
      m_bReadEnable = false;
      if (notify_) notify_->OnTcpReadable();
    } else if (m_rbuf.free_space() < m_mss) {
      m_ack_on_read = true;
    }
  }
  return true;
}

int PseudoTcp::Recv(uint8_t* buffer, uint32_t len) {
  if (m_state != TCP_ESTABLISHED) {
    PTCP0_ELOG("conn fail: m_state({}) != TCP_ESTABLISHED", m_state);
    return -1;
  }
  if (buffer == nullptr || len == 0) return -1;
  uint32_t read = 0;
  if (m_rbuf.Read(buffer, len, &read) != wz_ptcp::SR_SUCCESS || read == 0) {
    if (m_shutdown == SD_PASSIVE) {
      PTCP0_ELOG("SD_PASSIVE & rbuf empty=>close");
      closedown(CT_PCLS);
      return 0;
    }
    if (m_ack_on_read) {
      m_ack_on_read = false;
      attemptSend(SF_IMMEDIATE_ACK);
    }
    m_bReadEnable = true;
    return 0;
  }
  m_rcv_wnd += read;
  const uint32_t free = m_rbuf.free_space();
  if (free > m_rcv_wnd && free - m_rcv_wnd >= std::min(m_rbuf_len / 2, m_mss)) m_rcv_wnd = free;
  return static_cast<int>(read);
}

}  // namespace wz_ptcp_v0
