// wz_ptcp::PseudoTcp: one reliable ordered byte stream over an unreliable datagram path. It does
// no I/O and reads no clock of its own: segments come in through NotifyPacket, time through the
// injected clock and NotifyClock, datagrams leave through IPseudoTcpNotify::TcpWritePacket.
//
// Two buffer modes, fixed at construction: "1cp" copies the application's bytes into the send
// ring; "0cp" keeps the application's ready packet buffers and writes the head in place.
// Send-limit mode keeps one datagram (1cp) or one batch (0cp) on its way at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "IPseudoTcpNotify.h"
#include "shared/ptcp/ack_buffer.h"
#include "shared/ptcp/fifo_buffer.h"
#include "shared/ptcp/segment_head.h"

namespace wz_ptcp {

class PseudoTcp {
 public:
  enum tcp_state { TCP_LISTEN = 0, TCP_ESTABLISHED = 1, TCP_CLOSED = 2 };
  enum shutdown_state { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
  enum close_type { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
  static const char* close_text(close_type t);

  static constexpr uint32_t kRcvBufLen = 61440;
  static constexpr uint32_t kSndBufLen = 92160;
  static constexpr uint32_t kInitialMss = 272;
  static constexpr uint32_t kInitialRto = 100;
  static constexpr uint32_t kMinRto = 100;
  static constexpr uint32_t kMaxRto = 60000;
  static constexpr uint32_t kAckDelay = 100;
  static constexpr uint32_t kClockMax = 4000;
  static constexpr uint32_t kFirstClock = 100;
  static constexpr uint32_t kProbeSilence = 15000;
  static constexpr uint32_t kWritableLimit = (kRcvBufLen + kSndBufLen) / 2;
  static constexpr uint32_t kKeepaliveClose = 454;
  static constexpr uint32_t kKeepaliveProbe = 451;
  static constexpr uint32_t kZeroCopyWritable = 46079;
  static constexpr size_t kMaxBatch = 40;
  // Fast recovery starts at ssthresh, at most this many segments.
  static constexpr uint32_t kRecoveryCapSegments = 30;

  using clock_fn = std::function<uint32_t()>;

  // `now` gives the monotonic clock in milliseconds (truncated to 32 bits).
  PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now, bool zero_copy = false);
  ~PseudoTcp();
  PseudoTcp(const PseudoTcp&) = delete;
  PseudoTcp& operator=(const PseudoTcp&) = delete;

  // Set by the channel before use; updateMss applies them.
  void set_head_size(uint32_t head_size);
  void set_mtu(uint32_t mtu) { m_mtu = mtu; }
  void set_sd_limit(bool on) { m_sd_limit = on; }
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
  bool NotifyPacket(const uint8_t* data, size_t len);
  void NotifyClock(uint32_t now);
  // The next clock delay in ms: negative at once, 0 none. The bool is false while closing/closed.
  bool clock_check(uint32_t now, int32_t& delay);

  // Set by the multiplexer while further segments of the same batch follow.
  void set_more_in_batch(bool more) { m_more_in_batch = more; }
  void set_write_enable() { m_bWriteEnable = true; }

  // Read-only views for the channel and tests.
  int state() const { return m_state; }
  int shutdown() const { return m_shutdown; }
  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return m_mss; }
  uint32_t mss_level() const { return m_mss_level; }
  uint32_t cwnd() const { return m_cwnd; }
  uint32_t ssthresh() const { return m_ssthresh; }
  uint32_t rx_rto() const { return m_rx_rto; }
  uint32_t srtt() const { return m_srtt; }
  uint32_t snd_wnd() const { return m_snd_wnd; }
  uint32_t rcv_wnd() const { return m_rcv_wnd; }
  uint32_t snd_una() const { return m_snd_una; }
  uint32_t snd_nxt() const { return m_snd_nxt; }
  uint32_t rcv_nxt() const { return m_rcv_nxt; }
  uint8_t dup_acks() const { return m_dup_acks; }
  uint32_t nodata_ticks() const { return m_nodata_ticks; }
  uint32_t sbuf_held() const { return m_sbuf.held(); }
  uint32_t buffered_len() const { return m_buffered_len; }
  uint32_t async_state() const { return _async_state; }
  size_t batch_size() const { return m_bat_packets.size(); }
  bool zero_copy() const { return m_0cp; }
  uint32_t sbuf_free() const { return m_sbuf.free_space(); }
  uint32_t rbuf_held() const { return m_rbuf.held(); }
  size_t send_list_size() const { return m_slist.size(); }
  size_t recv_list_size() const { return m_rlist.size(); }
  bool write_enable() const { return m_bWriteEnable; }
  close_type last_close() const { return m_close_type; }
  const ack_buffer& acks() const { return m_ack_pool; }

 private:
  struct SSegment {
    uint32_t seq;
    uint32_t len;
    uint8_t xmit;
    bool bCtrl;
    packet_ptr pkt;  // 0cp only
  };
  struct RSegment {
    uint32_t seq;
    uint32_t len;
  };
  struct Segment {
    uint32_t conv = 0, seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t tsval = 0, tsecr = 0;
  };
  using slist_t = std::list<SSegment>;

  uint32_t now() const { return now_(); }
  uint32_t queue(const uint8_t* data, uint32_t len);
  void packet(const char* caller, uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len,
              bool retrans, SSegment* seg = nullptr, bool batch = false);
  bool transmit(slist_t::iterator seg, uint32_t now, bool batch = false);
  void hand_over_batch(uint32_t now);
  uint32_t buffered() const { return m_0cp ? m_buffered_len : m_sbuf.held(); }
  void attemptSend(const char* caller, int sflags);
  void closedown(close_type type);
  bool parse(const uint8_t* data, uint32_t len);
  bool process(Segment& seg);
  bool retransmit_first(uint32_t now);
  void rearm_check(uint32_t now, uint32_t una);
  uint32_t in_flight() const { return m_snd_nxt - m_snd_una; }
  uint32_t reserved() const { return m_head_size + HEADER_SIZE; }
  // Segments in front of the first one whose seq is `seq` (all of them when there is none).
  size_t segments_before(uint32_t seq) const;
  void probe(uint32_t now);

  IPseudoTcpNotify* notify_;
  clock_fn now_;
  int m_shutdown = SD_NONE;
  int m_state = TCP_LISTEN;
  uint32_t conv_;
  bool m_bReadEnable = true;
  bool m_bWriteEnable = false;

  std::list<RSegment> m_rlist;
  uint32_t m_rbuf_len = kRcvBufLen;
  uint32_t m_rcv_nxt = 0;
  uint32_t m_rcv_wnd = kRcvBufLen;
  uint32_t m_lastrecv;
  fifo_buffer m_rbuf{kRcvBufLen};

  slist_t m_slist;
  uint32_t m_sbuf_len = kSndBufLen;
  uint32_t m_snd_nxt = 0;
  uint32_t m_snd_wnd = 1;
  uint32_t m_lastsend;
  uint32_t m_snd_una = 0;
  fifo_buffer m_sbuf{kSndBufLen};

  uint32_t m_mss = kInitialMss;
  uint32_t m_mss_level = 0;
  uint32_t m_mtu = 65535;
  uint32_t m_rto_start = 0;
  uint32_t m_ts_recent = 0;
  uint32_t m_last_ack_sent = 0;
  uint32_t m_rttvar = 0;
  uint32_t m_srtt = 0;
  uint32_t m_rx_rto = kInitialRto;
  uint32_t m_ssthresh = kRcvBufLen;
  uint32_t m_cwnd = 30 * kInitialMss;
  uint8_t m_dup_acks = 0;
  uint32_t m_recover = 0;
  uint32_t m_ack_pending_since = 0;
  uint32_t m_ack_delay = kAckDelay;
  uint32_t m_head_size = 0;
  bool m_more_in_batch = false;
  uint32_t m_lstack = 0;
  uint32_t m_lstack_repeats = 0;
  bool m_wnd_update_pending = false;
  ack_buffer m_ack_pool;
  bool m_first_clock = true;
  int32_t m_last_timeout = 0;
  uint32_t m_nodata_ticks = 0;
  bool m_batching = false;
  uint32_t m_ts_last_fast_retrans = 0;
  uint32_t m_last_clock = 0;
  close_type m_close_type = CT_RST;
  uint32_t _async_state = 1;
  bool m_sd_limit = false;
  bool m_0cp = false;
  uint32_t m_buffered_len = 0;
  uint32_t m_pending_seq = 0;
  bool m_dbg_called_wt = false;
  packet_batch m_bat_packets;
  std::vector<uint32_t> m_bat_seqs;
};

}  // namespace wz_ptcp
