// wz_ptcp::PseudoTcp: one reliable ordered byte stream over an unreliable datagram path. It does
// no I/O and reads no clock of its own: segments come in through NotifyPacket, time through the
// injected clock and NotifyClock, datagrams leave through IPseudoTcpNotify::TcpWritePacket.
//
// Two buffer modes, fixed at construction: "1cp" copies the application's bytes into the send
// ring; "0cp" keeps the application's ready packet buffers and writes the head in place.
// Send-limit mode keeps one datagram (1cp) or one batch (0cp) on its way at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "IPseudoTcpNotify.h"
#include "shared/ptcp/engine_core.h"

namespace wz_ptcp {

class PseudoTcp : public engine_core {
 public:
  enum tcp_state { TCP_LISTEN = 0, TCP_ESTABLISHED = 1, TCP_CLOSED = 2 };

  // v1's own; the buffer sizes, kMaxRto, kAckDelay, kProbeSilence and kWritableLimit are shared.
  static constexpr uint32_t kInitialRto = 100;
  static constexpr uint32_t kMinRto = 100;
  static constexpr uint32_t kClockMax = 4000;
  static constexpr uint32_t kFirstClock = 100;
  static constexpr uint32_t kKeepaliveClose = 454;
  static constexpr uint32_t kKeepaliveProbe = 451;
  static constexpr uint32_t kZeroCopyWritable = 46079;
  static constexpr size_t kMaxBatch = 40;
  // Fast recovery starts at ssthresh, at most this many segments.
  static constexpr uint32_t kRecoveryCapSegments = 30;

  // `now` gives the monotonic clock in milliseconds (truncated to 32 bits).
  PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now, bool zero_copy = false);
  ~PseudoTcp() override;

  // Set by the channel before use; updateMss applies them.
  void set_mtu(uint32_t mtu) { m_mtu = mtu; }
  void updateMss();

  int Connect();
  int Send(const uint8_t* data, uint32_t len);
  // 0cp: hands over ready packets (head room of m_head_size + 24 bytes, then at most m_mss
  // payload bytes, the second member the datagram length). Returns the payload bytes taken, -1
  // when not established, in 1cp mode or for a packet that does not fit its head room.
  int SendPackets(const packet_batch& packets);
  // Send-limit mode: the datagram (1cp) or batch (0cp, with ack_only) has left.
  void OnAsyncSend();
  void OnAsyncSend(bool ack_only);
  int Recv(uint8_t* buffer, uint32_t len);
  void Close(bool force);
  void NotifyClock(uint32_t now);
  // The next clock delay in ms: negative at once, 0 none. The bool is false while closing/closed.
  bool clock_check(uint32_t now, int32_t& delay);

  // Set by the multiplexer while further segments of the same batch follow.
  void set_more_in_batch(bool more) { m_more_in_batch = more; }

  // Read-only views for the channel and tests (the shared ones are engine_core's).
  uint32_t mss_level() const { return m_mss_level; }
  uint32_t nodata_ticks() const { return m_nodata_ticks; }
  uint32_t buffered_len() const { return m_buffered_len; }
  uint32_t async_state() const { return _async_state; }
  size_t batch_size() const { return m_bat_packets.size(); }
  bool zero_copy() const { return m_0cp; }

 private:
  void packet(const char* caller, uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len,
              bool retrans, SSegment* seg = nullptr, bool batch = false);
  bool transmit(slist_t::iterator seg, uint32_t now) override { return transmit(seg, now, false); }
  bool transmit(slist_t::iterator seg, uint32_t now, bool batch);
  void send_bare(uint32_t seq) override;
  void on_closed() override;
  void on_readable() override;
  void hand_over_batch(uint32_t now);
  uint32_t buffered() const { return m_0cp ? m_buffered_len : m_sbuf.held(); }
  void attemptSend(const char* caller, int sflags);
  bool process(Segment& seg) override;
  void rearm_check(uint32_t now, uint32_t una);
  // Segments in front of the first one whose seq is `seq` (all of them when there is none).
  size_t segments_before(uint32_t seq) const;

  IPseudoTcpNotify* notify_;
  uint32_t m_mss_level = 0;
  bool m_more_in_batch = false;
  uint32_t m_lstack = 0;
  uint32_t m_lstack_repeats = 0;
  bool m_first_clock = true;
  int32_t m_last_timeout = 0;
  uint32_t m_nodata_ticks = 0;
  bool m_batching = false;
  uint32_t m_ts_last_fast_retrans = 0;
  uint32_t m_last_clock = 0;
  uint32_t _async_state = 1;
  bool m_0cp = false;
  uint32_t m_buffered_len = 0;
  uint32_t m_pending_seq = 0;
  bool m_dbg_called_wt = false;
  packet_batch m_bat_packets;
  std::vector<uint32_t> m_bat_seqs;
};

}  // namespace wz_ptcp
