// Engine receive path: acknowledgements with the 0cp notifications, duplicate acknowledgements
// with the repeated retransmission, opening, reading (the steps themselves are engine_core's).
#include <algorithm>

#include "PseudoTcp.h"
#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp {

// The order matters: reset and closing checks, acknowledgement, opening, write notice, payload,
// answer. Callbacks made on the way can close the engine, so m_state is tested for TCP_CLOSED
// again after them. Every path returns true.
bool PseudoTcp::process(Segment& seg) {
  // The acknowledgement repeats seen (the multiplexer's batches).
  if (seg.ack == m_lstack) {
    ++m_lstack_repeats;
  } else {
    m_lstack = seg.ack;
    m_lstack_repeats = 0;
  }
  const uint32_t now = this->now();
  // Reset before any check, so even an empty or ignored segment ends the silence that clock_check
  // counts.
  m_nodata_ticks = 0;
  m_lastrecv = now;

  if (take_reset(seg) || closing_ignores(seg)) return true;
  note_timestamp(seg);

  uint32_t nAcked = 0;
  // With m_snd_una 1000 and m_snd_nxt 3000, acknowledgements 1001 to 3000 are taken here, 1000
  // goes to the duplicate branch and 3001 is ignored.
  if (after32(seg.ack, m_snd_una) && !after32(seg.ack, m_snd_nxt)) {
    nAcked = take_ack(seg, now);
    if (nAcked != 0) {
      if (m_snd_una != m_snd_nxt) rearm_check(now, seg.ack);
      const released_segments released = release_acked();
      // The min keeps the unsigned count from wrapping below zero.
      m_buffered_len -= std::min(m_buffered_len, released.packet_bytes);
      if (m_0cp) {
        if (m_buffered_len == 0) {
          PTCP_ELOG("m_buffered_len == 0 call nodata_cb");
          m_dbg_called_wt = true;
          // Cleared before the callback, so a value set during the callback is not overwritten.
          // The no-data call does not depend on this flag, while the write-ready call below does.
          m_bWriteEnable = false;
          if (notify_) notify_->OnTcpNoData();
        } else if (m_bWriteEnable && m_buffered_len <= kZeroCopyWritable) {
          m_dbg_called_wt = true;
          m_bWriteEnable = false;
          if (notify_) notify_->OnTcpWriteReady();
        }
        if (m_state == TCP_CLOSED) return true;
      }
      // The 1cp ring does not count the segments it releases.
      const uint32_t k = m_0cp ? std::max<uint32_t>(released.segments, 1) : 1;
      // In 0cp an acknowledgement that releases three segments passes 3, and one that releases
      // none still passes 1.
      if (!recover_after_ack(now, nAcked, k)) return true;
    }
  } else if (seg.ack == m_snd_una) {
    take_window(seg, 0);
    // A segment with payload may repeat the acknowledgement simply because the peer is sending, so
    // only empty ones count as duplicates.
    if (seg.len == 0) {
      if (count_duplicate() != 0) {
        if (m_dup_acks == 3) {
          if (!fast_retransmit(now, kRecoveryCapSegments * m_mss)) return true;
          m_ts_last_fast_retrans = now;
        } else {
          // Every other duplicate, the first two included, opens one more segment.
          m_cwnd += m_mss;
          // Later repeats come at multiples of three, and only after more than m_rx_rto since the
          // last one. With that at 1000 and a time-out of 100, the sixth duplicate resends at 1101
          // but not at 1100.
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

  // Decided before receive_payload changes the receive state.
  const bool answer = wants_answer(seg, nAcked != 0, now);
  const bool new_data = seg.len > 0 && receive_payload(seg, (seg.flags & FLAG_CTRL) != 0).new_data;

  int sflags = 0;
  // Less than one segment of free space takes precedence over a plain answer.
  if (m_rbuf.free_space() < m_mss)
    sflags = 1;
  else if (answer)
    sflags = 2;
  // Skipped only when nothing is owed and more segments of the batch follow. The last segment has
  // m_more_in_batch false, so sending is tried once per batch at least.
  if (!(m_more_in_batch && sflags == 0)) attemptSend("process", sflags);
  if (m_state == TCP_CLOSED) return true;

  if (m_shutdown == SD_GRACEFUL && buffered() == 0) {
    PTCP_ELOG("SD_GRACEFUL & sbuf empty=>close");
    attemptSend("process", 3);
    closedown(CT_GCLS);
    return true;
  }

  if (new_data) {
    data_arrived();
  } else if (seg.len > 4 && !m_bReadEnable) {
    PTCP_ELOG("recv pack{}, ack={}, len={}, {} in buff, !new & !rd", seg.seq, seg.ack, seg.len,
              m_rbuf.held());
  }
  return true;
}

int PseudoTcp::Recv(uint8_t* buffer, uint32_t len) {
  if (!recv_open()) return -1;
  if (len == 0 || buffer == nullptr) return 0;
  uint32_t read = 0;
  // A peer's close takes effect only once the ring has been read empty, so bytes that arrived
  // before it still reach the reader. A held-back window update is likewise sent at this point.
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
  reopen_window(read);
  return static_cast<int>(read);
}

}  // namespace wz_ptcp
