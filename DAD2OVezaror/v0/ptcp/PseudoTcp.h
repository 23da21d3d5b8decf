// wz_ptcp_v0::PseudoTcp: the v0 pseudo-TCP engine, one reliable byte stream (one conversation)
// over the datagrams of a punched UDP path. It does no I/O and reads no clock of its own: segments
// come in through NotifyPacket, time through the injected clock and NotifyClock, segments leave
// through IPseudoTcpNotify::TcpWritePacket.
//
// A connect handshake (CTL_CONNECT with a window-scale option) opens it; each Send queues one
// segment of at most one MSS that is never split or merged, so the peer accepts segments whole.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "IPseudoTcpNotify.h"
#include "shared/ptcp/ack_buffer.h"
#include "shared/ptcp/fifo_buffer.h"
#include "shared/ptcp/segment_head.h"

namespace wz_ptcp_v0 {

using wz_ptcp::HEADER_SIZE;
using wz_ptcp::MAX_PACKET;
constexpr uint8_t FLAG_CTL = wz_ptcp::FLAG_CTRL;
constexpr uint8_t FLAG_RST = wz_ptcp::FLAG_RESET;
constexpr uint8_t FLAG_RETRANS = wz_ptcp::FLAG_RETRANS;
constexpr uint8_t CTL_CONNECT = 0;
// CTL_CONNECT and the window-scale option (kind, length, value).
constexpr uint32_t CONNECT_MSG_LEN = 4;

constexpr uint8_t TCP_OPT_EOL = 0;
constexpr uint8_t TCP_OPT_NOOP = 1;
constexpr uint8_t TCP_OPT_MSS = 2;
constexpr uint8_t TCP_OPT_WND_SCALE = 3;

class PseudoTcp {
 public:
  enum tcp_state { TCP_LISTEN = 0, TCP_SYN_SENT = 1, TCP_SYN_RECEIVED = 2, TCP_ESTABLISHED = 3, TCP_CLOSED = 4 };
  enum shutdown_state { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
  enum close_type { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
  enum send_flag { SF_NONE = 0, SF_DELAYED_ACK = 1, SF_IMMEDIATE_ACK = 2, SF_RST = 3 };
  static const char* close_text(close_type t);

  static constexpr uint32_t kRcvBufLen = 61440;
  static constexpr uint32_t kSndBufLen = 92160;
  static constexpr uint32_t kInitialMss = 272;
  static constexpr uint32_t kInitialRto = 1000;
  static constexpr uint32_t kMinRto = 250;
  static constexpr uint32_t kMaxRto = 60000;
  static constexpr uint32_t kSynMaxRto = 1000;
  static constexpr uint32_t kAckDelay = 100;
  static constexpr uint32_t kIdleClock = 4000;
  static constexpr uint32_t kFirstClock = 500;
  static constexpr uint32_t kClosedClock = 60000;
  static constexpr uint32_t kProbeSilence = 15000;
  static constexpr uint32_t kWritableLimit = (kSndBufLen + kRcvBufLen) / 2;
  static constexpr uint32_t kNoDataProbe = 450;
  static constexpr uint32_t kNoDataClose = 454;
  // Fast recovery starts at ssthresh without a cap.
  static constexpr uint32_t kNoRecoveryCap = UINT32_MAX;
  // RFC 7323: a larger shift is taken as 14.
  static constexpr uint8_t kMaxWndScale = 14;

  using clock_fn = std::function<uint32_t()>;

  // `now` gives the monotonic clock in milliseconds, truncated to 32 bits.
  PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now);
  ~PseudoTcp();
  PseudoTcp(const PseudoTcp&) = delete;
  PseudoTcp& operator=(const PseudoTcp&) = delete;

  // Set by the channel, then applyMtu.
  void set_head_size(uint32_t head_size);
  void set_mtu_advise(uint32_t mtu) { m_mtu_advise = mtu; }
  void set_sd_limit(bool on) { m_sd_limit = on; }
  void applyMtu();

  int Connect();
  // One segment of at most mss bytes: its length, 0 when the send buffer has no room, -1 when
  // longer than mss or not established.
  int Send(const uint8_t* data, uint32_t len);
  int Recv(uint8_t* buffer, uint32_t len);
  void Close(bool force);
  bool NotifyPacket(const uint8_t* data, size_t len);
  void NotifyClock(uint32_t now);
  // The next clock delay in ms (negative: at once; 0 after a keep-alive close: none).
  bool clock_check(uint32_t now, int32_t& timeout);
  // Send limit: the carrier finished the outstanding write.
  void OnAsyncSend();

  void set_write_enable() { m_bWriteEnable = true; }

  // Read-only views for the channel and tests.
  int state() const { return m_state; }
  int shutdown() const { return m_shutdown; }
  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return m_mss; }
  uint32_t cwnd() const { return m_cwnd; }
  uint32_t ssthresh() const { return m_ssthresh; }
  uint32_t rx_rto() const { return m_rx_rto; }
  uint32_t srtt() const { return m_rx_srtt; }
  uint32_t snd_wnd() const { return m_snd_wnd; }
  uint32_t rcv_wnd() const { return m_rcv_wnd; }
  uint32_t snd_una() const { return m_snd_una; }
  uint32_t snd_nxt() const { return m_snd_nxt; }
  uint32_t rcv_nxt() const { return m_rcv_nxt; }
  uint8_t swnd_scale() const { return m_swnd_scale; }
  uint8_t rwnd_scale() const { return m_rwnd_scale; }
  uint8_t dup_acks() const { return m_dup_acks; }
  uint32_t nodata_count() const { return m_nodata; }
  int32_t cur_timeout() const { return m_cur_timeout; }
  uint32_t send_pending() const { return m_send_pending; }
  uint32_t sbuf_held() const { return m_sbuf.held(); }
  uint32_t sbuf_free() const { return m_sbuf.free_space(); }
  uint32_t rbuf_held() const { return m_rbuf.held(); }
  size_t send_list_size() const { return m_slist.size(); }
  size_t recv_list_size() const { return m_rlist.size(); }
  bool write_enable() const { return m_bWriteEnable; }
  close_type last_close() const { return m_close_type; }
  const wz_ptcp::ack_buffer& acks() const { return m_ack_pool; }

 private:
  struct SSegment {
    uint32_t seq;
    uint32_t len;
    uint8_t xmit;
    uint8_t bCtrl;
  };
  struct RSegment {
    uint32_t seq;
    uint32_t len;
  };
  struct Segment {
    uint32_t conv = 0, seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    uint32_t tsval = 0, tsecr = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
  };
  using slist_t = std::list<SSegment>;

  uint32_t now() const { return now_(); }
  uint32_t reserved() const { return m_head_size + HEADER_SIZE; }
  uint32_t in_flight() const { return m_snd_nxt - m_snd_una; }
  // Segments stored in m_sbuf ahead of `seg`.
  uint32_t segments_before(slist_t::const_iterator seg) const;
  uint32_t sbuf_offset(slist_t::const_iterator seg) const;

  void queueConnect();
  uint32_t queue(const uint8_t* data, uint32_t len, bool ctrl);
  IPseudoTcpNotify::WriteResult packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, bool retrans);
  bool transmit(slist_t::iterator seg, uint32_t now);
  void attemptSend(int sflags);
  void send_ack();
  void closedown(close_type type);
  bool parse(const uint8_t* data, uint32_t len);
  bool process(Segment& seg);
  void parseOptions(const uint8_t* data, uint32_t len);
  void applyOption(uint8_t kind, const uint8_t* data, uint32_t len);
  bool retransmit_first(uint32_t now, const char* what);
  void probe(uint32_t now);
  void set_snd_wnd(uint16_t wnd);

  IPseudoTcpNotify* notify_;
  clock_fn now_;
  int m_shutdown = SD_NONE;
  int m_state = TCP_LISTEN;
  uint32_t conv_;
  bool m_bReadEnable = true;
  bool m_bWriteEnable = false;
  bool m_bOutgoing = false;
  uint32_t m_lasttraffic;

  std::list<RSegment> m_rlist;
  uint32_t m_rbuf_len = kRcvBufLen;
  uint32_t m_rcv_nxt = 0;
  uint32_t m_rcv_wnd = kRcvBufLen;
  uint32_t m_lastrecv;
  uint8_t m_rwnd_scale = 0;
  wz_ptcp::fifo_buffer m_rbuf{kRcvBufLen};

  slist_t m_slist;
  uint32_t m_sbuf_len = kSndBufLen;
  uint32_t m_snd_nxt = 0;
  uint32_t m_snd_wnd = 1;
  uint32_t m_lastsend;
  uint32_t m_snd_una = 0;
  uint8_t m_swnd_scale = 0;
  wz_ptcp::fifo_buffer m_sbuf{kSndBufLen};

  uint32_t m_mss = kInitialMss;
  uint32_t m_mtu_advise = MAX_PACKET;
  uint32_t m_rto_base = 0;

  uint32_t m_ts_recent = 0;
  uint32_t m_ts_lastack = 0;

  uint32_t m_rx_rttvar = 0;
  uint32_t m_rx_srtt = 0;
  uint32_t m_rx_rto = kInitialRto;
  uint32_t m_ssthresh = kRcvBufLen;
  uint32_t m_cwnd = 2 * kInitialMss;
  uint8_t m_dup_acks = 0;
  uint32_t m_recover = 0;
  uint32_t m_t_ack = 0;

  uint32_t m_ack_delay = kAckDelay;
  bool m_support_wnd_scale = true;

  uint32_t m_send_pending = 0;
  bool m_sd_limit = false;
  uint32_t m_head_size = 0;
  bool m_ack_on_read = false;
  wz_ptcp::ack_buffer m_ack_pool;
  bool m_first_tick = true;
  int32_t m_cur_timeout = 0;
  uint32_t m_nodata = 0;
  close_type m_close_type = CT_RST;
};

}  // namespace wz_ptcp_v0
