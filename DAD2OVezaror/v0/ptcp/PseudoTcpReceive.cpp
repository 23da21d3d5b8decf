// Engine receive path: connect options, acknowledgements and recovery, the handshake's states,
// reassembly and reading (the steps themselves are engine_core's).
#include <algorithm>

#include "PseudoTcp.h"
#include "ptcp_log.h"

namespace wz_ptcp_v0 {

using wz_ptcp::after32;

void PseudoTcp::applyOption(uint8_t kind, const uint8_t* data, uint32_t len) {
  if (kind == TCP_OPT_MSS) {
    PTCP0_ELOG("Peer specified MSS option which is not supported.");
  } else if (kind == TCP_OPT_WND_SCALE) {
    // A wrong length leaves the scale as it was; parsing goes on with the next option.
    if (len != 1) {
      PTCP0_ELOG("Invalid window scale option received.");
      return;
    }
    // A shift beyond 14 (RFC 7323) would overflow the 32-bit window.
    m_swnd_scale = std::min(data[0], kMaxWndScale);
  }
}

// Walks kind, length, value, where the length counts the value alone, unlike in TCP itself. For
// the bytes 3, 1, 7, pos is 2 after the length, one byte remains, the shift becomes 7 and pos ends
// at 3.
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
    // pos never exceeds len here, so the subtraction cannot wrap. Options applied before a
    // malformed one stay in force.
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

// Takes one segment through reset, handshake, acknowledgement, payload and answer, in that order.
// False means the segment was refused or a retransmission failed. Callbacks may close the engine,
// hence the TCP_CLOSED check after those that are followed by more work.
bool PseudoTcp::process(Segment& seg) {
  const uint32_t now = this->now();
  m_nodata = 0;
  m_lastrecv = now;
  m_lasttraffic = now;
  m_bOutgoing = false;

  if (seg.flags & FLAG_RST) PTCP0_ELOG("recv FLAG_RST");
  if (take_reset(seg) || closing_ignores(seg)) return true;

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
      // The MTU is applied before the callback, so anything sent from inside it already meets the
      // final segment size.
      applyMtu();
      if (notify_) notify_->OnTcpOpened();
      if (m_state == TCP_CLOSED) return true;
    }
  }

  note_timestamp(seg);

  uint32_t acked = 0;
  // With m_snd_una 1000 and m_snd_nxt 3000, acknowledgements 1001 to 3000 are new, 1000 is a
  // possible duplicate, and older ones or those past 3000 change nothing.
  if (after32(seg.ack, m_snd_una) && !after32(seg.ack, m_snd_nxt)) {
    acked = take_ack(seg, now);
    if (acked != 0) {
      (void)release_acked();
      if (!recover_after_ack(now, acked, 1)) return false;
    }
  } else if (seg.ack == m_snd_una) {
    take_window(seg, seg.len);
    // Segments with payload do not count as duplicates, since they repeat the acknowledgement
    // simply by carrying data. The third empty one triggers the retransmission; later ones each
    // widen the window by one MSS, as each shows that a segment has left the path.
    if (seg.len == 0 && count_duplicate() == 3) {
      if (!fast_retransmit(now, kNoRecoveryCap)) return false;
      // The armed timer may be far too long for the retransmission: with a 4000 ms delay and an
      // RTO of 1000, 2000 < 4000 asks for a re-arm. The max keeps a negative delay from becoming a
      // huge unsigned one.
      if (2 * m_rx_rto < static_cast<uint32_t>(std::max(m_cur_timeout, 0))) {
        PTCP0_ELOG("reset_clock m_cur_timeout={}, m_rx_rto={}", m_cur_timeout, m_rx_rto);
        if (notify_) notify_->OnClockChanged();
      }
    } else if (seg.len == 0 && m_dup_acks > 3) {
      m_cwnd += m_mss;
    }
  }

  // On the passive side the connect message cannot complete the handshake itself; the next segment
  // of another kind does.
  if (m_state == TCP_SYN_RECEIVED && !connect_seg) {
    m_state = TCP_ESTABLISHED;
    PTCP0_ELOG("State: TCP_ESTABLISHED");
    applyMtu();
    if (notify_) notify_->OnTcpOpened();
    if (m_state == TCP_CLOSED) return true;
  }

  // The flag is cleared before the callback, so a request for room made inside it is not lost.
  if (m_bWriteEnable && m_sbuf.held() < kWritableLimit) {
    m_bWriteEnable = false;
    if (notify_) notify_->OnTcpWritable();
    if (m_state == TCP_CLOSED) return true;
  }

  int sflags = wants_answer(seg, acked != 0, now) ? SF_IMMEDIATE_ACK : SF_NONE;

  bool new_data = false;
  if (seg.len > 0) {
    const auto got = receive_payload(seg, connect_seg);
    if (got.range_joined) sflags = SF_IMMEDIATE_ACK;
    new_data = got.new_data;
  }

  // This test comes last, so with less than one MSS free it overrides even an immediate
  // acknowledgement.
  if (m_rbuf.free_space() < m_mss) sflags = SF_DELAYED_ACK;
  attemptSend(sflags);
  if (m_state == TCP_CLOSED) return true;

  // A graceful close ends here, once acknowledgements have emptied the send buffer.
  if (m_shutdown == SD_GRACEFUL && m_sbuf.held() == 0) {
    PTCP0_ELOG("SD_GRACEFUL & sbuf empty=>close");
    attemptSend(SF_RST);
    return true;
  }
  if (new_data) data_arrived();
  return true;
}

// Returns the bytes read, 0 when drained and -1 when refused. After a close by the peer, buffered
// bytes are still handed out; the read that finds nothing left closes the engine.
int PseudoTcp::Recv(uint8_t* buffer, uint32_t len) {
  if (!recv_open()) return -1;
  if (buffer == nullptr || len == 0) return -1;
  uint32_t read = 0;
  if (m_rbuf.Read(buffer, len, &read) != wz_ptcp::SR_SUCCESS || read == 0) {
    if (m_shutdown == SD_PASSIVE) {
      PTCP0_ELOG("SD_PASSIVE & rbuf empty=>close");
      closedown(CT_PCLS);
      return 0;
    }
    // A window update held back earlier goes out now that the buffer is empty.
    if (m_wnd_update_pending) {
      m_wnd_update_pending = false;
      attemptSend(SF_IMMEDIATE_ACK);
    }
    m_bReadEnable = true;
    return 0;
  }
  reopen_window(read);
  return static_cast<int>(read);
}

}  // namespace wz_ptcp_v0
