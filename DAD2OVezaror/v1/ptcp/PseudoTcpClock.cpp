// Engine clock: retransmission time-out with back-off, window probes, delayed acknowledgement,
// the next clock delay and the idle keep-alive.
#include <algorithm>

#include "PseudoTcp.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/retransmit_timer.h"

namespace wz_ptcp {

// Three checks run in order: the retransmission time-out, the window probe, the delayed
// acknowledgement. A failed resend or a false probe_window ends the run at once.
void PseudoTcp::NotifyClock(uint32_t now) {
  if (m_state == TCP_CLOSED) {
    PTCP_ELOG("m_state == TCP_CLOSED");
    return;
  }
  if (m_rto_start != 0 && deadline_passed(m_rto_start, m_rx_rto, now)) {
    if (m_slist.empty()) {
      PTCP_ELOG("bibibi!!! , timeout={}, snd_nxt={}, una={}", m_rx_rto, m_snd_nxt, m_snd_una);
      // Nothing to time: a timer left running would report an overdue deadline forever.
      m_rto_start = 0;
    } else if (m_0cp && !m_bat_seqs.empty() && m_bat_seqs.front() == m_slist.front().seq) {
      // The first segment still waits in the unsent batch: hand the batch over.
      if (_async_state == 1 && !m_bat_packets.empty()) {
        // With the send limit the batch stays held and _async_state leaves 1, so the test above
        // cannot hand the same batch over again. Without it both lists are emptied together, so
        // the front seq no longer matches packets that have gone.
        if (notify_) (void)notify_->TcpWritePacket(m_bat_packets, false);
        if (m_sd_limit) {
          _async_state = 3;
        } else {
          m_bat_packets.clear();
          m_bat_seqs.clear();
        }
        // Nothing is pending any more when the check at the end of this run looks, so no separate
        // empty segment follows the batch.
        m_ack_pending_since = 0;
        m_lastsend = now;
      }
      // Restarts even when _async_state held the batch back, or the deadline would stay overdue.
      m_rto_start = now;
    } else {
      auto first = m_slist.begin();
      PTCP_ELOG("timeout retransmit{},xmit={},rto={}, wait={}-({}-{}), wnd={}~{}", first->seq,
                first->xmit, m_rx_rto, m_sbuf.held(), m_snd_nxt, m_snd_una, m_snd_wnd, m_cwnd);
      if (!transmit(first, now)) {
        PTCP_ELOG("timeout retransmit failed");
        closedown(CT_ERR);
        return;
      }
      // Back-off needs both a short time-out and a first segment with xmit of 4 or more: 100 ms is
      // lengthened at xmit 4 but not at 3, and 300 ms is left as it is.
      if (m_rx_rto <= 299 && first->xmit >= 4)
        m_rx_rto = backed_off(m_rx_rto, m_state == TCP_LISTEN ? 1000u : kMaxRto);
      m_rto_start = now;
    }
  }
  if (!probe_window(now)) return;
  if (m_ack_pending_since != 0 && deadline_passed(m_ack_pending_since, m_ack_delay, now))
    packet("NotifyClock", m_snd_nxt, 0, 0, 0, false);
}

// ptcp::up_clock ignores the returned bool and acts on the delay alone, so the value left in it
// matters on the false returns too.
bool PseudoTcp::clock_check(uint32_t now, int32_t& delay) {
  delay = static_cast<int32_t>(kClockMax);
  if (m_shutdown == SD_FORCEFUL) {
    PTCP_ELOG("m_shutdown == SD_FORCEFUL");
    return false;
  }
  const uint32_t buffered = this->buffered();
  if (m_shutdown == SD_GRACEFUL) {
    // A graceful close keeps the clock going only while established with bytes still buffered or
    // an acknowledgement owed.
    if (!(m_state == TCP_ESTABLISHED && (buffered != 0 || m_ack_pending_since != 0))) {
      PTCP_ELOG("closing({})", m_state);
      return false;
    }
  } else if (m_state == TCP_CLOSED) {
    delay = static_cast<int32_t>(kMaxRto);
    PTCP_ELOG("closing");
    return false;
  }

  auto deadlines = [&]() {
    delay = nearest_deadline(delay, {m_ack_pending_since, m_ack_delay, m_rto_start, m_rx_rto, m_snd_wnd, m_lastsend},
                             now);
  };
  deadlines();

  // A delay still at kClockMax means no deadline is nearer, so the idle work below runs. The first
  // such call only shortens the wait to 100 ms.
  if (delay == static_cast<int32_t>(kClockMax)) {
    if (m_first_clock) {
      m_first_clock = false;
      delay = static_cast<int32_t>(kFirstClock);
    } else if (buffered != 0) {
      PTCP_ELOG("4000 {} in buffer, m_snd_una={}, m_snd_nxt={}, m_cwnd={}, m_snd_wnd={}, lock={}",
                buffered, m_snd_una, m_snd_nxt, m_cwnd, m_snd_wnd, m_batching);
      // Sends only if some buffered bytes are not yet in flight: with 3000 buffered and 3000 in
      // flight there is nothing new to send.
      if (!m_batching && buffered > in_flight() && _async_state == 1) {
        attemptSend("clock_check", 0);
        PTCP_ELOG("call send");
        // What that sent has its own deadline, which this delay must not overrun.
        deadlines();
      }
    } else {
      // Each idle run adds 2 and process() sets the count back to 0. In an unbroken silence the
      // runs that find 450 and 452 probe, and the one that finds 454 closes.
      const uint32_t n = m_nodata_ticks;
      if (n >= kKeepaliveClose) {
        PTCP_ELOG("More than 1h NODATA arrive, keepalive timeout close");
        attemptSend("clock_check", 3);
        closedown(CT_TMOUT);
        // Returns before the zero is turned into -1 below, so up_clock arms no further expiry.
        delay = 0;
        return true;
      }
      m_nodata_ticks = n + 2;
      if (n + 1 >= kKeepaliveProbe) probe(now);
      PTCP_ELOG("no data,m_bWriteEnable={}, m_cwnd={}, m_snd_wnd={}", m_bWriteEnable, m_cwnd, m_snd_wnd);
    }
  }
  // A deadline due right now must not read as 0, which tells up_clock to arm nothing.
  if (delay == 0) delay = -1;
  m_last_timeout = delay;
  m_last_clock = now;
  return true;
}

}  // namespace wz_ptcp
