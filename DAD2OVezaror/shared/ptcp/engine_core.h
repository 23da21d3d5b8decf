// wz_ptcp::engine_core: the state and the steps both pseudo-TCP engine generations share, below
// each generation's PseudoTcp: the send list and ring, the receive ring and held ranges, the RTT,
// window and congestion state, and the steps over them (segment parsing, closing, queueing into
// the ring, acknowledgement and recovery, reassembly, the window probe, window reopening). Each
// generation keeps its handshake, its send path and clock, its notifications and its constants,
// which come in through engine_profile; it writes through the few hooks below.
#pragma once

#include <hl/shared_buffer.h>

#include <cstdint>
#include <functional>
#include <list>

#include "shared/ptcp/ack_buffer.h"
#include "shared/ptcp/bare_answers.h"
#include "shared/ptcp/fifo_buffer.h"
#include "shared/ptcp/packet.h"
#include "shared/ptcp/reassembly.h"
#include "shared/ptcp/rtt_estimator.h"
#include "shared/ptcp/segment_head.h"

namespace wz_ptcp {

class log_route;

// What differs between the generations in the shared steps.
struct engine_profile {
  const log_route& log;  // where the lines go
  int listen;            // the generation's TCP_LISTEN
  int established;       // TCP_ESTABLISHED
  int closed;            // and TCP_CLOSED
  uint32_t initial_rto;
  uint32_t min_rto;
  uint32_t initial_cwnd;
};

class engine_core {
 public:
  enum shutdown_state { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
  enum close_type { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
  static const char* close_text(close_type t);

  // The same in both generations.
  static constexpr uint32_t kRcvBufLen = 61440;
  static constexpr uint32_t kSndBufLen = 92160;
  static constexpr uint32_t kInitialMss = 272;
  static constexpr uint32_t kMaxRto = 60000;
  static constexpr uint32_t kAckDelay = 100;
  static constexpr uint32_t kProbeSilence = 15000;
  // Below this many bytes in the send ring a waiting writer is told it may write.
  static constexpr uint32_t kWritableLimit = (kSndBufLen + kRcvBufLen) / 2;

  using clock_fn = std::function<uint32_t()>;

  engine_core(const engine_core&) = delete;
  engine_core& operator=(const engine_core&) = delete;

  // Set by the channel before use.
  void set_head_size(uint32_t head_size);
  void set_sd_limit(bool on) { m_sd_limit = on; }
  void set_write_enable() { m_bWriteEnable = true; }
  // Comparisons only: every bare segment without news answered at once (see bare_answers).
  void answer_every_bare_segment(bool on) { m_bare_answers.set_unlimited(on); }

  // One received segment (the 24-byte head and its payload).
  bool NotifyPacket(const uint8_t* data, size_t len);

  // Read-only views for the channel and tests.
  int state() const { return m_state; }
  int shutdown() const { return m_shutdown; }
  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return m_mss; }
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
  uint32_t sbuf_held() const { return m_sbuf.held(); }
  uint32_t sbuf_free() const { return m_sbuf.free_space(); }
  uint32_t rbuf_held() const { return m_rbuf.held(); }
  size_t send_list_size() const { return m_slist.size(); }
  size_t recv_list_size() const { return m_rlist.size(); }
  bool write_enable() const { return m_bWriteEnable; }
  close_type last_close() const { return m_close_type; }
  const ack_buffer& acks() const { return m_ack_pool; }

 protected:
  struct SSegment {
    uint32_t seq;
    uint32_t len;
    uint8_t xmit;
    bool bCtrl;
    packet_ptr pkt;  // a ready datagram (0cp) instead of bytes in the send ring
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
  // What an acknowledgement released from the send list.
  struct released_segments {
    uint32_t segments = 0;
    uint32_t packet_bytes = 0;  // payload of released ready datagrams
  };

  engine_core(uint32_t conv, clock_fn now, const engine_profile& profile);
  virtual ~engine_core() = default;

  // Hooks of the generation.
  virtual bool process(Segment& seg) = 0;
  virtual bool transmit(slist_t::iterator seg, uint32_t now) = 0;
  // A bare segment (no payload, no flag) with this sequence number.
  virtual void send_bare(uint32_t seq) = 0;
  virtual void on_closed() = 0;
  // New data for a reader that waits for it.
  virtual void on_readable() = 0;

  uint32_t now() const { return now_(); }
  uint32_t reserved() const { return m_head_size + HEADER_SIZE; }
  uint32_t in_flight() const { return m_snd_nxt - m_snd_una; }

  bool parse(const uint8_t* data, uint32_t len);
  // The MSS the MTU leaves after the heads; the thresholds grow to hold it.
  void fit_mss();
  // Connect is refused (logged) unless the engine still listens.
  bool listening();
  void closedown(close_type type);
  // Copies one segment into the send ring behind its reserved head room; its length, or 0 when
  // it does not fit.
  uint32_t queue(const uint8_t* data, uint32_t len, bool ctrl);
  // The head of an outgoing segment; its window is the receive window shifted by the scale.
  segment_head head_for(uint32_t seq, uint8_t flags, bool retrans, uint32_t now) const;
  // Bytes queued in the ring and not yet sent, the first `segments_sent` list entries being sent.
  uint32_t unsent_in_ring(uint64_t segments_sent) const;
  // The window the sender may fill: the peer's window and the congestion window.
  uint32_t send_window() const;
  // A segment of `len` bytes fits what the peer's window leaves beside the bytes in flight. One
  // that does not waits whole (segments are never split): sent, it would only be dropped and
  // resent until the retransmission limit ends the channel; waiting, the clock probes a window
  // below one segment until it opens or the peer falls silent. Until a segment of the peer's
  // has told its window, any segment fits: an engine that opens without a handshake sends its
  // first segment into a window of 1.
  bool fits_peer_window(uint32_t len) const;

  // Send's check: not established -1, a full ring 0 (the writer waits for room), else 1.
  int send_room();
  // Recv's check: established.
  bool recv_open();

  // Receive steps, in the order process runs them; their lines show "process".
  // A reset segment: passive close while data waits to be read, else closed. True when handled.
  bool take_reset(const Segment& seg);
  // While closing gracefully: ignores a segment that acknowledges nothing new (true); drops the
  // payload of one that does.
  bool closing_ignores(Segment& seg);
  // The peer's timestamp, from a segment that holds the byte last acknowledged.
  void note_timestamp(const Segment& seg);
  // An acknowledgement past snd_una (clipped to whole segments): the RTT sample, the peer's
  // window, snd_una and the retransmission timer. The bytes newly acknowledged (0: none).
  uint32_t take_ack(const Segment& seg, uint32_t now);
  // Drops the segments snd_una covers whole from the list (and their bytes from the ring).
  released_segments release_acked();
  // The peer's window from a segment that acknowledges nothing new; a drop of more than 1284
  // bytes is logged with `shown_len`.
  void take_window(const Segment& seg, uint32_t shown_len);
  // After new bytes were acknowledged: the window grows, or recovery goes on or ends. False
  // when the recovery retransmission failed (the engine closed).
  bool recover_after_ack(uint32_t now, uint32_t acked, uint32_t segments);
  // A duplicate acknowledgement counted: the count (0 when nothing is in flight).
  uint8_t count_duplicate();
  // The third duplicate: resends the first segment and enters recovery with the window at most
  // `cap`. False when the retransmission failed.
  bool fast_retransmit(uint32_t now, uint32_t cap);
  bool retransmit_first(uint32_t now);
  // Whether a segment is answered by an acknowledgement at once. One with payload is. A bare one
  // whose seq is not rcv_nxt (a window or keep-alive probe, or the peer has sent what has not
  // arrived) is when it acknowledged new data, else as bare_answers allows.
  bool wants_answer(const Segment& seg, bool acked_new, uint32_t now);
  // Payload into the receive ring; control payload, and any payload once shutting down, takes
  // sequence space only.
  arrival_result receive_payload(const Segment& seg, bool control);
  // New data arrived: a waiting reader is told; past that, with the ring nearly full, the window
  // update waits for the read that empties it.
  void data_arrived();
  // After an application read of `read` bytes: the window opens by at least one segment.
  void reopen_window(uint32_t read);
  void probe(uint32_t now);
  // The clock's window probe: a probe when the first queued segment does not fit a window below
  // one segment and one rto has passed since the last send; false when, at such a probe, the
  // probes have gone unanswered for kProbeSilence (closed as timed out). The silence counts from
  // the first probe nothing has answered, not from the last segment received: probes backed off
  // to more than kProbeSilence apart, or a first probe after a long quiet spell, must not make
  // a peer that answers them look silent.
  bool probe_window(uint32_t now);

  const engine_profile profile_;
  uint32_t conv_;
  clock_fn now_;
  int m_shutdown = SD_NONE;
  int m_state;
  bool m_bReadEnable = true;
  bool m_bWriteEnable = false;
  bool m_wnd_update_pending = false;  // owed on the next read that finds the ring empty

  std::list<RSegment> m_rlist;
  uint32_t m_rbuf_len;
  uint32_t m_rcv_nxt = 0;
  uint32_t m_rcv_wnd;
  uint32_t m_lastrecv;
  uint8_t m_rwnd_scale = 0;  // our window's shift (v0's option; 0 where none is announced)
  fifo_buffer m_rbuf;

  slist_t m_slist;
  uint32_t m_sbuf_len;
  uint32_t m_snd_nxt = 0;
  uint32_t m_snd_wnd = 1;
  bool m_snd_wnd_told = false;  // a segment of the peer's has set m_snd_wnd
  uint32_t m_lastsend;
  uint32_t m_snd_una = 0;
  uint8_t m_swnd_scale = 0;  // the peer's window shift
  fifo_buffer m_sbuf;

  uint32_t m_mss;
  uint32_t m_mtu = MAX_PACKET;
  uint32_t m_rto_start = 0;
  uint32_t m_ts_recent = 0;
  uint32_t m_last_ack_sent = 0;
  uint32_t m_rttvar = 0;
  uint32_t m_srtt = 0;
  uint32_t m_rx_rto;
  uint32_t m_ssthresh;
  uint32_t m_cwnd;
  uint8_t m_dup_acks = 0;
  uint32_t m_recover = 0;
  uint32_t m_ack_pending_since = 0;
  bool m_window_probed = false;  // a window probe has gone out ...
  uint32_t m_window_probed_at = 0;  // ... at this time, with nothing received since
  bare_answers m_bare_answers{kAckDelay};
  uint32_t m_ack_delay = kAckDelay;
  uint32_t m_head_size = 0;
  bool m_sd_limit = false;
  ack_buffer m_ack_pool;
  close_type m_close_type = CT_RST;
};

}  // namespace wz_ptcp
