// wz_ptcp_v0::PseudoTcp: the v0 pseudo-TCP engine, one reliable byte stream (one conversation)
// over the datagrams of a punched UDP path. It does no I/O and reads no clock of its own: segments
// come in through NotifyPacket, time through the injected clock and NotifyClock, segments leave
// through IPseudoTcpNotify::TcpWritePacket.
//
// A connect handshake (CTL_CONNECT with a window-scale option) opens it; each Send queues one
// segment of at most one MSS that is never split or merged, so the peer accepts segments whole.
#pragma once

#include <cstdint>

#include "IPseudoTcpNotify.h"
#include "shared/ptcp/engine_core.h"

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

class PseudoTcp : public wz_ptcp::engine_core {
 public:
  enum tcp_state { TCP_LISTEN = 0, TCP_SYN_SENT = 1, TCP_SYN_RECEIVED = 2, TCP_ESTABLISHED = 3, TCP_CLOSED = 4 };
  enum send_flag { SF_NONE = 0, SF_DELAYED_ACK = 1, SF_IMMEDIATE_ACK = 2, SF_RST = 3 };

  // v0's own; the buffer sizes, kMaxRto, kAckDelay, kProbeSilence and kWritableLimit are shared.
  static constexpr uint32_t kInitialRto = 1000;
  static constexpr uint32_t kMinRto = 250;
  static constexpr uint32_t kSynMaxRto = 1000;
  static constexpr uint32_t kIdleClock = 4000;
  static constexpr uint32_t kFirstClock = 500;
  static constexpr uint32_t kClosedClock = 60000;
  static constexpr uint32_t kNoDataProbe = 450;
  static constexpr uint32_t kNoDataClose = 454;
  // Fast recovery starts at ssthresh without a cap.
  static constexpr uint32_t kNoRecoveryCap = UINT32_MAX;
  // RFC 7323: a larger shift is taken as 14.
  static constexpr uint8_t kMaxWndScale = 14;

  // `now` gives the monotonic clock in milliseconds, truncated to 32 bits.
  PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, clock_fn now);
  ~PseudoTcp() override;

  // Set by the channel, then applyMtu.
  void set_mtu_advise(uint32_t mtu) { m_mtu = mtu; }
  void applyMtu();

  int Connect();
  // One segment of at most mss bytes: its length, 0 when the send buffer has no room, -1 when
  // longer than mss or not established.
  int Send(const uint8_t* data, uint32_t len);
  int Recv(uint8_t* buffer, uint32_t len);
  void Close(bool force);
  void NotifyClock(uint32_t now);
  // The next clock delay in ms (negative: at once; 0 after a keep-alive close: none).
  bool clock_check(uint32_t now, int32_t& timeout);
  // Send limit: the carrier finished the outstanding write.
  void OnAsyncSend();

  // Read-only views for the channel and tests (the shared ones are engine_core's).
  uint8_t swnd_scale() const { return m_swnd_scale; }
  uint8_t rwnd_scale() const { return m_rwnd_scale; }
  uint32_t nodata_count() const { return m_nodata; }
  int32_t cur_timeout() const { return m_cur_timeout; }
  uint32_t send_pending() const { return m_send_pending; }

 private:
  // Segments stored in m_sbuf ahead of `seg`.
  uint32_t segments_before(slist_t::const_iterator seg) const;
  uint32_t sbuf_offset(slist_t::const_iterator seg) const;

  void queueConnect();
  IPseudoTcpNotify::WriteResult packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, bool retrans);
  bool transmit(slist_t::iterator seg, uint32_t now) override;
  void send_bare(uint32_t seq) override;
  void on_closed() override;
  void on_readable() override;
  void attemptSend(int sflags);
  void send_ack();
  bool process(Segment& seg) override;
  void parseOptions(const uint8_t* data, uint32_t len);
  void applyOption(uint8_t kind, const uint8_t* data, uint32_t len);

  IPseudoTcpNotify* notify_;
  bool m_bOutgoing = false;
  uint32_t m_lasttraffic;
  uint32_t m_send_pending = 0;
  bool m_first_tick = true;
  int32_t m_cur_timeout = 0;
  uint32_t m_nodata = 0;
};

}  // namespace wz_ptcp_v0
