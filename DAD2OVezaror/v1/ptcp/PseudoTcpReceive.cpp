// Engine receive path: parsing, acknowledgements, congestion window, reassembly, reading.
#include <algorithm>
#include <cstdlib>

#include "PseudoTcp.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/ack_clip.h"
#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/reassembly.h"
#include "shared/ptcp/rtt_estimator.h"

namespace wz_ptcp {

bool PseudoTcp::NotifyPacket(const uint8_t* data, size_t len) {
  if (m_state == TCP_CLOSED) {
    PTCP_ELOG("m_state == TCP_CLOSED");
    return false;
  }
  if (len > MAX_PACKET) {
    PTCP_ELOG("len({}) > MAX_PACKET({})", len, MAX_PACKET);
    return false;
  }
  return parse(data, static_cast<uint32_t>(len));
}

bool PseudoTcp::parse(const uint8_t* data, uint32_t len) {
  segment_head h;
  if (!decode_head(data, len, h)) {
    PTCP_ELOG("size({})<head-24", len);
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
  if (seg.ack == m_lstack) {
    ++m_lstack_repeats;
  } else {
    m_lstack = seg.ack;
    m_lstack_repeats = 0;
  }
  return process(seg);
}

bool PseudoTcp::process(Segment& seg) {
  const uint32_t now = this->now();
  m_nodata_ticks = 0;
  m_lastrecv = now;

  if (seg.flags & FLAG_RESET) {
    if (m_rbuf.held() > 0)
      m_shutdown = SD_PASSIVE;
    else
      closedown(CT_RCVRST);
    return true;
  }

  if (m_shutdown == SD_GRACEFUL) {
    if (!after32(seg.ack, m_snd_una) || after32(seg.ack, m_snd_nxt) || m_slist.empty()) {
      PTCP_ELOG("closing, ignore seq{}({})", seg.seq, seg.len);
      return true;
    }
    if (seg.len > 0) {
      PTCP_ELOG("seg.len {}->0", seg.len);
      seg.len = 0;
    }
  }

  // Take the peer's timestamp only from a segment that holds the byte last acknowledged.
  if (!after32(seg.seq, m_last_ack_sent) && before32(m_last_ack_sent, seg.seq + seg.len))
    m_ts_recent = seg.tsval;

  if (after32(seg.ack, m_snd_una) && !after32(seg.ack, m_snd_nxt)) {
    // Acknowledgements end on segment boundaries; one ending inside a segment (a misbehaving
    // peer) counts only up to the last whole segment, so the list and the ring stay aligned.
    const uint32_t ack = clip_ack(m_slist, m_snd_una, seg.ack);
    if (ack != seg.ack) PTCP_ELOG("ack {} inside a segment, taken as {}", seg.ack, ack);
    if (ack != m_snd_una) {
      (void)rtt_sample(now, seg.tsecr, {kMinRto, kMaxRto}, m_srtt, m_rttvar, m_rx_rto);
      m_snd_wnd = seg.wnd;
      const uint32_t nAcked = ack - m_snd_una;
      m_snd_una = ack;
      if (m_snd_una == m_snd_nxt) {
        m_rto_start = 0;
      } else {
        m_rto_start = now;
        rearm_check(now, seg.ack);
      }
      uint32_t released = 0;
      while (!m_slist.empty() && !after32(m_slist.front().seq + m_slist.front().len, m_snd_una)) {
        if (m_0cp) {
          m_buffered_len -= std::min(m_buffered_len, m_slist.front().len);
          ++released;
        } else {
          (void)m_sbuf.ConsumeReadData(reserved() + m_slist.front().len);
        }
        m_slist.pop_front();
      }
      if (m_0cp) {
        if (m_buffered_len == 0) {
          PTCP_ELOG("m_buffered_len == 0 call nodata_cb");
          m_dbg_called_wt = true;
          m_bWriteEnable = false;
          if (notify_) notify_->OnTcpNoData();
        } else if (m_bWriteEnable && m_buffered_len <= kZeroCopyWritable) {
          m_dbg_called_wt = true;
          m_bWriteEnable = false;
          if (notify_) notify_->OnTcpWriteReady();
        }
        if (m_state == TCP_CLOSED) return true;
      }
      if (m_dup_acks >= 3) {
        if (after32(m_recover, m_snd_una)) {
          if (!retransmit_first(now)) return true;
          m_cwnd = cwnd_after_partial_ack(m_cwnd, m_mss, nAcked);
        } else {
          m_cwnd = cwnd_on_recovery_end(m_ssthresh, in_flight(), m_mss);
          m_dup_acks = 0;
        }
      } else {
        m_dup_acks = 0;
        // The 1cp ring does not count the segments it releases.
        const uint32_t k = m_0cp ? std::max<uint32_t>(released, 1) : 1;
        m_cwnd = cwnd_after_ack(m_cwnd, m_ssthresh, m_mss, k);
      }
    }
  } else if (seg.ack == m_snd_una) {
    if (m_snd_wnd > seg.wnd && m_snd_wnd - seg.wnd > 1284)
      PTCP_ELOG("m_snd_wnd change({}->{}, {})", m_snd_wnd, seg.wnd, 0);
    m_snd_wnd = seg.wnd;
    if (seg.len == 0) {
      if (m_snd_nxt == m_snd_una) {
        m_dup_acks = 0;
      } else {
        m_dup_acks = next_duplicate_count(m_dup_acks);
        if (m_dup_acks == 3) {
          if (!retransmit_first(now)) return true;
          m_recover = m_snd_nxt;
          m_ssthresh = ssthresh_after_loss(in_flight(), m_mss);
          m_cwnd = cwnd_on_fast_retransmit(m_ssthresh, m_mss, kRecoveryCapSegments * m_mss);
          m_ts_last_fast_retrans = now;
        } else {
          // Every other duplicate, the first two included, opens one more segment.
          m_cwnd += m_mss;
          if (m_dup_acks % 3 == 0 && after32(now, m_ts_last_fast_retrans + m_rx_rto)) {
            if (!retransmit_first(now)) return true;
            PTCP_ELOG("repeat retransmit m_dup_acks={},now={},m_ts_last_fast_retrans={},m_rx_rto={},m_snd_una={}, m_snd_nxt={}",
                      m_dup_acks, now, m_ts_last_fast_retrans, m_rx_rto, m_snd_una, m_snd_nxt);
            m_ts_last_fast_retrans = now;
          }
        }
      }
    }
  }

  if (m_state == TCP_LISTEN) {
    m_state = TCP_ESTABLISHED;
    PTCP_ELOG("State: TCP_ESTABLISHED");
    updateMss();
    if (notify_)
      notify_->OnTcpOpened();
    else
      PTCP_ELOG("no opencb");
  }
  if (m_state == TCP_CLOSED) return true;

  if (!m_0cp && m_bWriteEnable && m_sbuf.held() < kWritableLimit) {
    m_bWriteEnable = false;
    if (notify_) notify_->OnTcpWriteReady();
    if (m_state == TCP_CLOSED) return true;
  }

  const bool seq_differed = seg.seq != m_rcv_nxt;
  const bool had_payload = seg.len > 0;
  bool new_data = false;
  if (seg.len > 0) {
    const bool ignore = (seg.flags & FLAG_CTRL) || m_shutdown != SD_NONE;
    const auto got = reassemble<std::list<RSegment>>({m_rbuf, m_rlist, m_rcv_nxt, m_rcv_wnd}, seg.seq, seg.data,
                                                     seg.len, ignore, true);
    if (got.kind == arrival::duplicate)
      PTCP_ELOG("dup recv {}, m_rcv_nxt={}", seg.seq, m_rcv_nxt);
    else if (got.kind == arrival::no_room)
      PTCP_ELOG("drop{}-{}", seg.seq, seg.len);
    new_data = got.new_data;
  }

  int sflags = 0;
  if (m_rbuf.free_space() < m_mss)
    sflags = 1;
  else if (seq_differed || had_payload)
    sflags = 2;
  if (!(m_more_in_batch && sflags == 0)) attemptSend("process", sflags);
  if (m_state == TCP_CLOSED) return true;

  if (m_shutdown == SD_GRACEFUL && buffered() == 0) {
    PTCP_ELOG("SD_GRACEFUL & sbuf empty=>close");
    attemptSend("process", 3);
    closedown(CT_GCLS);
    return true;
  }

  if (new_data) {
    if (m_bReadEnable) {
      m_bReadEnable = false;
      if (notify_) notify_->OnTcpReadReady();
    } else if (m_rbuf.free_space() < m_mss) {
      m_wnd_update_pending = true;
    }
  } else if (seg.len > 4 && !m_bReadEnable) {
    PTCP_ELOG("recv pack{}, ack={}, len={}, {} in buff, !new & !rd", seg.seq, seg.ack, seg.len,
              m_rbuf.held());
  }
  return true;
}

int PseudoTcp::Recv(uint8_t* buffer, uint32_t len) {
  if (m_state != TCP_ESTABLISHED) {
    PTCP_ELOG("conn fail: m_state({}) != TCP_ESTABLISHED", m_state);
    return -1;
  }
  if (len == 0 || buffer == nullptr) return 0;
  uint32_t read = 0;
  if (m_rbuf.Read(buffer, len, &read) != SR_SUCCESS) {
    if (m_shutdown == SD_PASSIVE) {
      closedown(CT_PCLS);
      PTCP_ELOG("SD_PASSIVE & rbuf empty=>close");
    } else if (m_wnd_update_pending) {
      m_wnd_update_pending = false;
      attemptSend("Recv", 2);
    }
    m_bReadEnable = true;
    return 0;
  }
  m_rcv_wnd += read;
  const uint32_t free = m_rbuf.free_space();
  if (free - m_rcv_wnd >= std::min(m_mss, m_rbuf_len / 2)) m_rcv_wnd = free;
  return static_cast<int>(read);
}

}  // namespace wz_ptcp
