// Engine clock: retransmission time-out with its back-off, window probes, delayed
// acknowledgements, the next clock timeout and the idle keep-alive.
#include <algorithm>

#include "PseudoTcp.h"
#include "ptcp_log.h"
#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/retransmit_timer.h"

namespace wz_ptcp_v0 {

using wz_ptcp::diff32;

// Handles what is due at `now` in a fixed order: retransmission, window probe, then the owed
// acknowledgement. A failed step returns early and skips the rest. It arms nothing itself, so the
// caller must ask clock_check for the next delay afterwards.
void PseudoTcp::NotifyClock(uint32_t now) {
  if (m_state == TCP_CLOSED) {
    PTCP0_ELOG("m_state == TCP_CLOSED");
    return;
  }
  if (m_rto_start != 0) {
    if (m_slist.empty()) {
      // Nothing left to time: a timer left running would report an overdue deadline forever.
      PTCP0_ELOG("!m_slist.empty()");
      m_rto_start = 0;
    } else if (m_rx_rto == kMinRto) {
      // The shortest timeout is doubled on its first check, so a retransmission waits 500 ms.
      m_rx_rto = 2 * kMinRto;
    } else if (wz_ptcp::deadline_passed(m_rto_start, m_rx_rto, now)) {
      auto first = m_slist.begin();
      PTCP0_ELOG("timeout retransmit{},xmit={},rto={}, timeout={}, {}-{}={}", first->seq, first->xmit, m_rx_rto,
                 diff32(m_rto_start + m_rx_rto, now), now, m_rto_start, now - m_rto_start);
      if (!transmit(first, now)) {
        PTCP0_ELOG("timeout retransmit failed");
        closedown(CT_ERR);
        return;
      }
      // A time-out is taken as heavy loss: the threshold is set from the bytes in flight, and the
      // window then falls to one segment and has to grow again.
      m_ssthresh = wz_ptcp::ssthresh_after_loss(in_flight(), m_mss);
      PTCP0_ELOG("m_cwnd{}->{}", m_cwnd, m_mss);
      m_cwnd = m_mss;
      // The back-off limit is 1000 ms until the connection is established, so a lost connect
      // message is not retried ever more slowly.
      m_rx_rto = wz_ptcp::backed_off(m_rx_rto, m_state < TCP_ESTABLISHED ? kSynMaxRto : kMaxRto);
      m_rto_start = now;
    }
  }

  if (!probe_window(now)) return;

  if (m_ack_pending_since != 0 && wz_ptcp::deadline_passed(m_ack_pending_since, m_ack_delay, now)) send_ack();
}

// Works out the delay to the next tick. A false return still leaves a usable delay in `timeout`,
// 4000 or 60000 ms, but m_cur_timeout then keeps its old value.
bool PseudoTcp::clock_check(uint32_t now, int32_t& timeout) {
  timeout = static_cast<int32_t>(kIdleClock);
  if (m_shutdown == SD_FORCEFUL) {
    PTCP0_ELOG("m_shutdown == SD_FORCEFUL");
    return false;
  }
  // A graceful close needs exact deadlines just while bytes remain in the send buffer or an
  // acknowledgement is owed on an established connection.
  if (m_shutdown == SD_GRACEFUL && !(m_state == TCP_ESTABLISHED && (m_sbuf.held() != 0 || m_ack_pending_since != 0))) {
    PTCP0_ELOG("closing({})", m_state);
    return false;
  }
  if (m_state == TCP_CLOSED) {
    timeout = static_cast<int32_t>(kClosedClock);
    PTCP0_ELOG("closing");
    return false;
  }

  timeout = wz_ptcp::nearest_deadline(timeout, {m_ack_pending_since, m_ack_delay, m_rto_start, m_rx_rto, m_snd_wnd, m_lastsend}, now);

  // Still exactly 4000 means no deadline came nearer, so this counts as an idle check.
  if (timeout == static_cast<int32_t>(kIdleClock)) {
    if (m_first_tick) {
      m_first_tick = false;
      timeout = static_cast<int32_t>(kFirstClock);
    } else if (m_sbuf.held() != 0) {
      PTCP0_ELOG("4000 {} in buffer, m_snd_una={}, m_snd_nxt={},{}, ", m_sbuf.held(), m_snd_una, m_snd_nxt,
                 m_slist.size());
    } else {
      // Each idle check with an empty send buffer adds 2, and process() sets the count back to 0.
      // Checks that find 450 or 452 send a probe; if nothing arrives, the one that finds 454
      // resets the connection.
      const uint32_t n = m_nodata;
      if (n >= kNoDataClose) {
        PTCP0_ELOG("More than 1h NODATA arrive, keepalive timeout close");
        attemptSend(SF_RST);
        timeout = 0;
        m_cur_timeout = timeout;
        return true;
      }
      m_nodata = n + 2;
      if (n >= kNoDataProbe) probe(now);
    }
  }
  if (timeout < 0 || timeout == 0) {
    if (m_ack_pending_since != 0) PTCP0_ELOG("{}+{}={} -{}={}", m_ack_pending_since, m_ack_delay, m_ack_pending_since + m_ack_delay, now, diff32(m_ack_pending_since + m_ack_delay, now));
    if (m_rto_start != 0) PTCP0_ELOG("{}+{}={} -{}={}", m_rto_start, m_rx_rto, m_rto_start + m_rx_rto, now, diff32(m_rto_start + m_rx_rto, now));
    // 0 is reserved for the keep-alive close, so a deadline falling exactly now is reported as -1.
    if (timeout == 0) timeout = -1;
  }
  m_cur_timeout = timeout;
  return true;
}

}  // namespace wz_ptcp_v0
