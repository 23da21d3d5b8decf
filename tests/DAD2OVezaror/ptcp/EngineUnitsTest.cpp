// The engine steps both pseudo-TCP generations share, as tables: ack clipping, the RTT estimator,
// the congestion window, the retransmission timer and reassembly, with sequence numbers that wrap
// at 2^32.
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "shared/ptcp/ack_clip.h"
#include "shared/ptcp/channel_core.h"
#include "shared/ptcp/channel_table.h"
#include "shared/ptcp/engine_core.h"
#include "shared/ptcp/mux_core.h"
#include "shared/ptcp/congestion_window.h"
#include "shared/ptcp/reassembly.h"
#include "shared/ptcp/retransmit_timer.h"
#include "shared/ptcp/ptcp_log.h"
#include "shared/ptcp/rtt_estimator.h"

using namespace wz_ptcp;

namespace engine_units {

namespace {

struct Range {
  uint32_t seq;
  uint32_t len;
};

constexpr uint32_t kWrap = 0xFFFFFFF8u;

}  // namespace

TEST(PtcpAckClip, AnAckInsideASegmentCountsUpToTheLastWholeOne) {
  struct Case {
    uint32_t una;
    std::vector<Range> segs;
    uint32_t ack;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {100, {{100, 10}, {110, 10}, {120, 10}}, 130, 130},
      {100, {{100, 10}, {110, 10}, {120, 10}}, 115, 110},
      {100, {{100, 10}, {110, 10}, {120, 10}}, 105, 100},
      {100, {{100, 10}, {110, 10}, {120, 10}}, 200, 130},
      {100, {}, 130, 100},
      {kWrap, {{kWrap, 10}, {2, 10}}, 5, 2},  // wraps at 2^32
      {kWrap, {{kWrap, 10}, {2, 10}}, 12, 12},
      {kWrap, {{kWrap, 10}, {2, 10}}, 0xFFFFFFFCu, kWrap},
  };
  for (const auto& c : cases) {
    std::list<Range> l(c.segs.begin(), c.segs.end());
    EXPECT_EQ(clip_ack(l, c.una, c.ack), c.want) << "una " << c.una << " ack " << c.ack;
  }
}

TEST(PtcpRttEstimator, SequenceOfSamplesSmoothsAndBoundsTheTimeout) {
  struct Step {
    uint32_t rtt;
    uint32_t srtt, rttvar, rto_v0, rto_v1;
  };
  // By hand: first sample srtt = r, rttvar = r/2; then rttvar = (3 rttvar + |srtt - r|) / 4,
  // srtt = (7 srtt + r) / 8; rto = srtt + 4 rttvar within [min, 60000].
  const std::vector<Step> steps = {
      {100, 100, 50, 300, 300},
      {100, 100, 37, 250, 248},
      {200, 112, 52, 320, 320},
      {50, 104, 54, 320, 320},
      {20000, 2591, 5014, 22647, 22647},
      {60000, 9767, 18112, 60000, 60000},
      {200000, 33546, 61142, 60000, 60000},
  };
  uint32_t s0 = 0, v0 = 0, r0 = 1000, s1 = 0, v1 = 0, r1 = 100;
  uint32_t now = 0xFFFFFF00u;  // the echo arithmetic wraps too
  for (const auto& st : steps) {
    now += 1000000;
    ASSERT_TRUE(rtt_sample(now, now - st.rtt, {250, 60000}, s0, v0, r0));
    ASSERT_TRUE(rtt_sample(now, now - st.rtt, {100, 60000}, s1, v1, r1));
    EXPECT_EQ(s0, st.srtt) << st.rtt;
    EXPECT_EQ(v0, st.rttvar) << st.rtt;
    EXPECT_EQ(r0, st.rto_v0) << st.rtt;
    EXPECT_EQ(s1, st.srtt) << st.rtt;
    EXPECT_EQ(r1, st.rto_v1) << st.rtt;
  }
}

TEST(PtcpRttEstimator, NoEchoOrAnEchoFromTheFutureGivesNoSample) {
  uint32_t srtt = 7, var = 3, rto = 500;
  EXPECT_FALSE(rtt_sample(1000, 0, {250, 60000}, srtt, var, rto));
  EXPECT_FALSE(rtt_sample(1000, 1001, {250, 60000}, srtt, var, rto));
  EXPECT_EQ(srtt, 7u);
  EXPECT_EQ(var, 3u);
  EXPECT_EQ(rto, 500u);
  // A first sample of 0 ms: srtt + 1, raised to the minimum.
  srtt = var = 0;
  ASSERT_TRUE(rtt_sample(1000, 1000, {250, 60000}, srtt, var, rto));
  EXPECT_EQ(rto, 250u);
}

TEST(PtcpCongestionWindow, WindowAfterNAcks) {
  struct Case {
    uint32_t cwnd, ssthresh, segments, want;
  };
  const uint32_t mss = 1000;
  const std::vector<Case> cases = {
      {2000, 4000, 1, 3000},    // slow start: one mss per acknowledgement
      {2000, 4000, 3, 5000},    // one mss per released segment (v1 zero-copy)
      {4000, 4000, 1, 4250},    // congestion avoidance: mss^2 / cwnd
      {4250, 4000, 1, 4485},
      {4000, 4000, 2, 4500},
      {2000000, 1000, 1, 2000001},  // at least one byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(cwnd_after_ack(c.cwnd, c.ssthresh, mss, c.segments), c.want) << c.cwnd << "/" << c.segments;
  // Ten acknowledgements from the initial two segments, ssthresh 6 segments.
  uint32_t cwnd = 2 * mss;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(cwnd = cwnd_after_ack(cwnd, 6 * mss, mss, 1));
  EXPECT_EQ(seen, (std::vector<uint32_t>{3000, 4000, 5000, 6000, 6166, 6328, 6486, 6640, 6790, 6937}));
}

TEST(PtcpCongestionWindow, ThreeDuplicatesEnterRecoveryAndPartialAcksDeflate) {
  const uint32_t mss = 1000;
  EXPECT_EQ(ssthresh_after_loss(10000, mss), 5000u);
  EXPECT_EQ(ssthresh_after_loss(3000, mss), 2000u) << "at least two segments";
  // v0 has no cap, v1 caps ssthresh at 30 segments before inflating by three.
  EXPECT_EQ(cwnd_on_fast_retransmit(5000, mss, UINT32_MAX), 8000u);
  EXPECT_EQ(cwnd_on_fast_retransmit(5000, mss, 30 * mss), 8000u);
  EXPECT_EQ(cwnd_on_fast_retransmit(ssthresh_after_loss(100000, mss), mss, UINT32_MAX), 53000u);
  EXPECT_EQ(cwnd_on_fast_retransmit(ssthresh_after_loss(100000, mss), mss, 30 * mss), 33000u);
  EXPECT_EQ(cwnd_after_partial_ack(8000, mss, 3000), 6000u);
  EXPECT_EQ(cwnd_after_partial_ack(2000, mss, 5000), 1000u) << "never below one segment";
  EXPECT_EQ(cwnd_on_recovery_end(5000, 2000, mss), 3000u);
  EXPECT_EQ(cwnd_on_recovery_end(5000, 9000, mss), 5000u);
  uint8_t dup = 0;
  for (int i = 0; i < 3; ++i) dup = next_duplicate_count(dup);
  EXPECT_EQ(dup, 3);
  EXPECT_EQ(next_duplicate_count(254), 255);
  EXPECT_EQ(next_duplicate_count(255), 255) << "saturates";
  const std::vector<std::pair<uint8_t, uint32_t>> limited = {{0, 4000}, {1, 5000}, {2, 6000}, {3, 4000}, {4, 4000}};
  for (const auto& l : limited) EXPECT_EQ(cwnd_with_limited_transmit(4000, l.first, mss), l.second) << int(l.first);
  EXPECT_EQ(usable_window(5000, 3000), 2000u);
  EXPECT_EQ(usable_window(5000, 5000), 0u);
  EXPECT_EQ(usable_window(5000, 7000), 0u);
  EXPECT_EQ(mss_for_mtu(1400, 24), 1376u);
  EXPECT_EQ(mss_for_mtu(20, 24), 1u);
  EXPECT_EQ(mss_for_mtu(100000, 0), 65511u);
}

TEST(PtcpRetransmitTimer, DeadlinesBackOffAndProbesAcrossTheWrap) {
  EXPECT_TRUE(deadline_passed(1000, 250, 1250));
  EXPECT_FALSE(deadline_passed(1000, 250, 1249));
  EXPECT_TRUE(deadline_passed(0xFFFFFF00u, 0x200, 0x100)) << "wraps at 2^32";
  EXPECT_FALSE(deadline_passed(0xFFFFFF00u, 0x200, 0xFF));
  EXPECT_EQ(backed_off(250, 60000), 500u);
  EXPECT_EQ(backed_off(40000, 60000), 60000u);
  EXPECT_EQ(backed_off(800, 1000), 1000u);
  // Window probes: the first segment does not fit, the window is below one mss, one rto silent.
  EXPECT_TRUE(window_probe_due(500, 0, 1000, 1000, 250, 1250));
  EXPECT_FALSE(window_probe_due(500, 0, 1000, 1000, 250, 1249));
  EXPECT_FALSE(window_probe_due(500, 500, 1000, 1000, 250, 5000)) << "it fits";
  EXPECT_FALSE(window_probe_due(2000, 1000, 1000, 1000, 250, 5000)) << "a window of one mss";
  EXPECT_TRUE(silent_for(16000, 1000, 15000));
  EXPECT_FALSE(silent_for(15999, 1000, 15000));
  // The next clock delay: the nearest running deadline.
  EXPECT_EQ(nearest_deadline(4000, {0, 100, 0, 300, 1000, 0}, 5000), 4000);
  EXPECT_EQ(nearest_deadline(4000, {4950, 100, 0, 300, 1000, 0}, 5000), 50);
  EXPECT_EQ(nearest_deadline(4000, {4950, 100, 4600, 300, 1000, 0}, 5000), -100);
  EXPECT_EQ(nearest_deadline(4000, {0, 100, 0, 300, 0, 4900}, 5000), 200) << "zero window: probe timer";
}

TEST(PtcpReassembly, SegmentsAreJoinedInOrderAcrossTheWrap) {
  fifo_buffer ring(100);
  std::list<Range> held;
  uint32_t rcv_nxt = kWrap, rcv_wnd = 100;
  receive_side<std::list<Range>> side{ring, held, rcv_nxt, rcv_wnd};
  uint8_t bytes[40];
  for (uint8_t i = 0; i < 40; ++i) bytes[i] = i;
  struct Step {
    uint32_t seq, len;
    arrival kind;
    bool new_data, joined;
    uint32_t rcv_nxt;
    size_t held;
  };
  const std::vector<Step> steps = {
      {kWrap + 10, 10, arrival::taken, false, false, kWrap, 1},       // out of order
      {kWrap + 30, 10, arrival::taken, false, false, kWrap, 2},       // a second gap
      {kWrap + 15, 10, arrival::taken, false, false, kWrap, 2},       // merged with the first
      {kWrap - 10, 10, arrival::duplicate, false, false, kWrap, 2},   // before rcv_nxt
      {kWrap + 95, 10, arrival::no_room, false, false, kWrap, 2},     // beyond the ring
      {kWrap, 10, arrival::taken, true, true, kWrap + 25, 1},         // fills and joins
      {kWrap + 25, 5, arrival::taken, true, true, kWrap + 40, 0},     // joins the second
  };
  for (const auto& st : steps) {
    const auto r = reassemble(side, st.seq, bytes, st.len, payload_use::data);
    EXPECT_EQ(r.kind, st.kind) << st.seq - kWrap;
    EXPECT_EQ(r.new_data, st.new_data) << st.seq - kWrap;
    EXPECT_EQ(r.range_joined, st.joined) << st.seq - kWrap;
    EXPECT_EQ(rcv_nxt, st.rcv_nxt) << st.seq - kWrap;
    EXPECT_EQ(held.size(), st.held) << st.seq - kWrap;
  }
  EXPECT_EQ(ring.held(), 40u);
  EXPECT_EQ(rcv_wnd, 60u);
  uint8_t out[40];
  uint32_t n = 0;
  ASSERT_EQ(ring.Read(out, 40, &n), SR_SUCCESS);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[10], 0) << "the first held segment";
  EXPECT_EQ(out[25], 0) << "the segment that closed the last gap";
}

// Payload that is not stored (control payload; anything once shutting down) takes sequence
// space. Held ranges sit at their offset from the ring's end: only an empty ring can move on
// with rcv_nxt and keep them; otherwise they go, so that no byte is ever read at an offset its
// sender did not give it. Bytes 1..4 are in the ring unread or already read; 5..8 are skipped;
// 9..12 arrived early and are held.
TEST(PtcpReassembly, SkippedPayloadTakesSequenceSpaceAndNeverMovesHeldBytesToAnotherOffset) {
  struct Case {
    const char* name;
    payload_use use;
    bool unread;  // bytes 1..4 still unread when the skipped payload arrives
    bool joined;  // the held bytes 9..12 become readable after bytes 1..4
  };
  const std::vector<Case> cases = {
      {"control, ring empty", payload_use::control, false, true},
      {"control, bytes unread", payload_use::control, true, false},
      {"closed, ring empty", payload_use::closed, false, false},
      {"closed, bytes unread", payload_use::closed, true, false},
  };
  for (const auto& c : cases) {
    fifo_buffer ring(100);
    std::list<Range> held;
    uint32_t rcv_nxt = kWrap, rcv_wnd = 100;
    receive_side<std::list<Range>> side{ring, held, rcv_nxt, rcv_wnd};
    const uint8_t first[4] = {1, 2, 3, 4}, skipped[4] = {5, 6, 7, 8}, early[4] = {9, 10, 11, 12};
    uint8_t out[16] = {};
    uint32_t n = 0;
    (void)reassemble(side, kWrap, first, 4, payload_use::data);
    (void)reassemble(side, kWrap + 8, early, 4, payload_use::data);
    if (!c.unread) {
      ASSERT_EQ(ring.Read(out, 4, &n), SR_SUCCESS) << c.name;
    }
    const auto r = reassemble(side, kWrap + 4, skipped, 4, c.use);
    EXPECT_EQ(r.kind, arrival::taken) << c.name;
    EXPECT_EQ(r.new_data, c.joined) << c.name;
    EXPECT_EQ(rcv_nxt, kWrap + (c.joined ? 12u : 8u)) << c.name;
    EXPECT_TRUE(held.empty()) << c.name;
    EXPECT_EQ(rcv_wnd, c.joined ? 92u : 96u) << "skipped bytes are not counted against the window: " << c.name;
    if (c.use == payload_use::control) {
      // What follows the control payload is read right after the bytes before it.
      const uint8_t next[4] = {13, 14, 15, 16};
      (void)reassemble(side, rcv_nxt, next, 4, payload_use::data);
    }
    const uint32_t want = ring.held();
    n = 0;
    if (want > 0) {
      ASSERT_EQ(ring.Read(out, sizeof out, &n), SR_SUCCESS) << c.name;
    }
    ASSERT_EQ(n, want) << c.name;
    std::vector<uint8_t> got(out, out + n);
    std::vector<uint8_t> expected;
    if (c.unread) expected = {1, 2, 3, 4};
    if (c.joined) expected.insert(expected.end(), {9, 10, 11, 12});
    if (c.use == payload_use::control) expected.insert(expected.end(), {13, 14, 15, 16});
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(PtcpChannelTable, PassiveChannelsCountUntilUsedAndTheTableIsCapped) {
  struct Ch {
    int id;
  };
  channel_table<Ch> t;
  for (uint32_t c = 1; c <= kMaxUnclaimedPassive; ++c) {
    ASSERT_TRUE(t.passive_room()) << c;
    t.add(c, std::make_shared<Ch>(Ch{int(c)}), true);
  }
  EXPECT_FALSE(t.passive_room()) << "unused passive channels are capped";
  EXPECT_EQ(t.unclaimed(), kMaxUnclaimedPassive);
  ASSERT_NE(t.use(5), nullptr);
  EXPECT_EQ(t.unclaimed(), kMaxUnclaimedPassive - 1) << "a used channel is the user's";
  EXPECT_TRUE(t.passive_room());
  EXPECT_EQ(t.use(9999), nullptr);
  EXPECT_TRUE(t.remove(6));
  EXPECT_FALSE(t.remove(6));
  EXPECT_EQ(t.unclaimed(), kMaxUnclaimedPassive - 2);
  for (uint32_t c = 1000; t.size() < kMaxChannels; ++c) t.add(c, std::make_shared<Ch>(Ch{0}), false);
  EXPECT_TRUE(t.full());
  EXPECT_FALSE(t.passive_room());
  for (int i = 0; i < 100; ++i) {
    const uint32_t id = t.draw_free_id(false);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(t.contains(id));
  }
  const auto all = t.take_all();
  EXPECT_EQ(all.size(), kMaxChannels);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.unclaimed(), 0u);
}

TEST(PtcpChannelTable, ReadAndWriteStatesAndTheStateAfterADrain) {
  struct Case {
    ptcp_state s;
    bool writes, reads;
    ptcp_state drained;
  };
  const std::vector<Case> cases = {
      {ptcp_state::INIT, false, false, ptcp_state::OPENED},
      {ptcp_state::OPENED, true, false, ptcp_state::OPENED},
      {ptcp_state::WRITING, false, false, ptcp_state::OPENED},
      {ptcp_state::WRITEABLE, true, false, ptcp_state::OPENED},
      {ptcp_state::READABLE, false, true, ptcp_state::OPENED},
      {ptcp_state::READWRITING, false, true, ptcp_state::WRITING},
      {ptcp_state::READWRITE, true, true, ptcp_state::WRITEABLE},
      {ptcp_state::CLOSING, false, false, ptcp_state::OPENED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takes_writes(c.s), c.writes) << short_text(c.s);
    EXPECT_EQ(has_reads(c.s), c.reads) << short_text(c.s);
    if (c.reads) {
      EXPECT_EQ(after_drain(c.s), c.drained) << short_text(c.s);
    }
  }
}

namespace {

// engine_core under a test generation: transmissions, bare segments and closes are recorded;
// the clock is a variable.
uint32_t g_core_clock = 5000;

class CoreUnderTest : public engine_core {
 public:
  explicit CoreUnderTest(uint32_t una) : engine_core(7, [] { return g_core_clock; }, profile()) {
    m_state = 1;  // established
    m_snd_una = m_snd_nxt = una;
    m_snd_wnd = kRcvBufLen;
  }
  static const engine_profile& profile() {
    static const engine_profile p{ptcp_route(), 0, 1, 2, 100, 100, 10 * kInitialMss};
    return p;
  }

  // Queues segments of these lengths and sends them all.
  void send_all(const std::vector<uint32_t>& lens) {
    const std::vector<uint8_t> bytes(kInitialMss, 0x5a);
    for (uint32_t len : lens) ASSERT_EQ(queue(bytes.data(), len, false), len);
    for (auto it = m_slist.begin(); it != m_slist.end(); ++it) ASSERT_TRUE(transmit(it, g_core_clock));
  }
  Segment ack(uint32_t ack, uint16_t wnd = 1000) const {
    Segment s;
    s.ack = ack;
    s.wnd = wnd;
    return s;
  }

  using engine_core::closing_ignores;
  using engine_core::count_duplicate;
  using engine_core::fast_retransmit;
  using engine_core::recover_after_ack;
  using engine_core::release_acked;
  using engine_core::reopen_window;
  using engine_core::take_ack;
  uint32_t rto_start() const { return m_rto_start; }
  uint32_t recover() const { return m_recover; }
  void set_shutdown(int s) { m_shutdown = s; }

  std::vector<uint32_t> sent;
  bool fail = false;
  int closed = 0;

 private:
  bool process(Segment&) override { return true; }
  bool transmit(slist_t::iterator seg, uint32_t) override {
    if (fail) return false;
    sent.push_back(seg->seq);
    if (seg->xmit == 0) m_snd_nxt += seg->len;
    ++seg->xmit;
    return true;
  }
  void send_bare(uint32_t) override {}
  void on_closed() override { ++closed; }
  void on_readable() override {}
};

}  // namespace

TEST(PtcpEngineCore, AnAckReleasesTheWholeSegmentsItCoversAcrossTheWrap) {
  struct Case {
    uint32_t una;
    uint32_t ack;  // as an offset from una
    uint32_t acked;
    uint32_t segments_left;
    bool timer_runs;
  };
  const std::vector<Case> cases = {
      {1000, 100, 100, 2, true},     // the first segment
      {1000, 150, 100, 2, true},     // inside the second: up to the first
      {1000, 300, 300, 0, false},    // all: the timer stops
      {1000, 50, 0, 3, true},        // inside the first: nothing
      {kWrap, 100, 100, 2, true},    // snd_una just below 2^32
      {kWrap, 300, 300, 0, false},   // across the wrap
      {kWrap, 250, 200, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "una " << c.una << " +" << c.ack);
    CoreUnderTest e(c.una);
    e.send_all({100, 100, 100});
    const uint32_t held = e.sbuf_held();
    const uint32_t acked = e.take_ack(e.ack(c.una + c.ack), g_core_clock);
    EXPECT_EQ(acked, c.acked);
    EXPECT_EQ(e.snd_una(), c.una + c.acked);
    const auto released = e.release_acked();
    EXPECT_EQ(released.segments, 3 - c.segments_left);
    EXPECT_EQ(released.packet_bytes, 0u);  // ring segments: their bytes leave the ring
    EXPECT_EQ(e.send_list_size(), c.segments_left);
    EXPECT_EQ(e.sbuf_held(), held - c.acked - released.segments * (HEADER_SIZE));
    if (c.acked != 0) {
      EXPECT_EQ(e.snd_wnd(), 1000u);
      EXPECT_EQ(e.rto_start() != 0, c.timer_runs);
    }
  }
}

TEST(PtcpEngineCore, DuplicatesEnterRecoveryPartialAcksResendAndTheLastAckEndsIt) {
  // Ten segments of 100 bytes in flight; each step is a duplicate (ack 0) or an ack offset.
  struct Step {
    int ack;  // -1: a duplicate
    uint8_t dup_acks;
    uint32_t cwnd;
    size_t resent;  // retransmissions so far
  };
  const uint32_t mss = CoreUnderTest::kInitialMss;
  const uint32_t cwnd0 = 10 * mss;
  const uint32_t ssthresh = 2 * mss;  // half of 1000 in flight, at least two segments
  const std::vector<Step> steps = {
      {-1, 1, cwnd0, 0},
      {-1, 2, cwnd0, 0},
      {-1, 3, ssthresh + 3 * mss, 1},  // fast retransmit of the first
      {200, 3, ssthresh + 3 * mss - 200 + mss, 2},  // partial: the next is resent
      {1000, 0, mss, 2},  // the recovery point: the window shrinks to what is in flight (0) + one segment
  };
  CoreUnderTest e(kWrap);
  e.send_all(std::vector<uint32_t>(10, 100));
  e.sent.clear();
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (s.ack < 0) {
      if (e.count_duplicate() == 3) {
        ASSERT_TRUE(e.fast_retransmit(g_core_clock, UINT32_MAX));
        EXPECT_EQ(e.recover(), kWrap + 1000);
        EXPECT_EQ(e.ssthresh(), ssthresh);
      }
    } else {
      const uint32_t acked = e.take_ack(e.ack(kWrap + static_cast<uint32_t>(s.ack)), g_core_clock);
      (void)e.release_acked();
      ASSERT_TRUE(e.recover_after_ack(g_core_clock, acked, 1));
    }
    EXPECT_EQ(e.dup_acks(), s.dup_acks);
    EXPECT_EQ(e.cwnd(), s.cwnd);
    EXPECT_EQ(e.sent.size(), s.resent);
  }
  EXPECT_EQ(e.sent, (std::vector<uint32_t>{kWrap, kWrap + 200}));
}

TEST(PtcpEngineCore, AFailedRecoveryRetransmissionClosesTheEngine) {
  CoreUnderTest e(1000);
  e.send_all({100, 100});
  e.fail = true;
  for (int i = 0; i < 2; ++i) (void)e.count_duplicate();
  ASSERT_EQ(e.count_duplicate(), 3);
  EXPECT_FALSE(e.fast_retransmit(g_core_clock, UINT32_MAX));
  EXPECT_EQ(e.closed, 1);
  EXPECT_EQ(e.last_close(), engine_core::CT_ERR);
  EXPECT_EQ(e.state(), 2);
}

TEST(PtcpEngineCore, AGracefulCloseTakesOnlyAcksOfNewBytesAndDropsTheirPayload) {
  struct Case {
    int shutdown;
    uint32_t ack;  // offset from una
    uint32_t len;
    bool ignored;
    uint32_t len_after;
  };
  const std::vector<Case> cases = {
      {engine_core::SD_NONE, 0, 10, false, 10},     {engine_core::SD_GRACEFUL, 0, 10, true, 10},
      {engine_core::SD_GRACEFUL, 100, 10, false, 0}, {engine_core::SD_GRACEFUL, 300, 0, true, 0},
      {engine_core::SD_GRACEFUL, 200, 0, false, 0},
  };
  for (const auto& c : cases) {
    CoreUnderTest e(kWrap);
    e.send_all({100, 100});
    e.set_shutdown(c.shutdown);
    auto seg = e.ack(kWrap + c.ack);
    seg.len = c.len;
    EXPECT_EQ(e.closing_ignores(seg), c.ignored) << c.shutdown << " +" << c.ack;
    EXPECT_EQ(seg.len, c.len_after) << c.shutdown << " +" << c.ack;
  }
}

TEST(PtcpPendingWrite, PiecesOfOneMssGoWhileTheRingHasRoomForTheNext) {
  // A stand-in engine: its MSS, the free space of its ring, and the pieces it took.
  struct Engine {
    uint32_t mss_;
    uint32_t free_;
    std::vector<uint32_t> pieces;
    uint32_t mss() const { return mss_; }
    uint32_t sbuf_free() const { return free_; }
    int Send(const uint8_t*, uint32_t len) {
      if (len > free_) return 0;
      free_ -= len;
      pieces.push_back(len);
      return static_cast<int>(len);
    }
  };
  struct Case {
    uint32_t total, mss, free;
    std::vector<uint32_t> pieces;
    bool unfinished;
  };
  const std::vector<Case> cases = {
      {1000, 400, 5000, {400, 400, 200}, false},
      {1000, 400, 900, {400, 400}, true},   // 100 free, 200 left: waits for room
      {1000, 400, 1000, {400, 400, 200}, false},
      {300, 400, 200, {}, true},            // less room than the rest and than one MSS
      {0, 400, 0, {}, false},
  };
  const std::vector<uint8_t> bytes(1000, 1);
  for (const auto& c : cases) {
    Engine e{c.mss, c.free, {}};
    pending_write w;
    w.start(bytes.data(), c.total);
    EXPECT_TRUE(w.feed(e, [] { return false; }));
    EXPECT_EQ(e.pieces, c.pieces) << c.total << "/" << c.free;
    EXPECT_EQ(w.unfinished(), c.unfinished) << c.total << "/" << c.free;
  }
  // A channel that ends under a piece stops the feed.
  Engine e{400, 5000, {}};
  pending_write w;
  w.start(bytes.data(), 1000);
  EXPECT_FALSE(w.feed(e, [&e] { return e.pieces.size() == 2; }));
  EXPECT_EQ(e.pieces.size(), 2u);
}

TEST(PtcpPendingWrite, TheUserStateWhileAndAfterAWrite) {
  struct Case {
    ptcp_state before, writing, written;
  };
  const std::vector<Case> cases = {
      {ptcp_state::OPENED, ptcp_state::WRITING, ptcp_state::WRITEABLE},
      {ptcp_state::WRITEABLE, ptcp_state::WRITING, ptcp_state::WRITEABLE},
      {ptcp_state::WRITING, ptcp_state::WRITING, ptcp_state::WRITEABLE},
      {ptcp_state::READABLE, ptcp_state::READWRITING, ptcp_state::READWRITE},
      {ptcp_state::READWRITING, ptcp_state::READWRITING, ptcp_state::READWRITE},
      {ptcp_state::READWRITE, ptcp_state::READWRITING, ptcp_state::READWRITE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writing_state(c.before), c.writing) << short_text(c.before);
    EXPECT_EQ(written_state(c.before), c.written) << short_text(c.before);
  }
}

namespace {

// mux_core over stand-in channels: a channel is its state, whether it ended, and an engine whose
// reads return a set result; the hooks record what stop does.
struct FakeEngine {
  int recv_result = 0;
  int Recv(uint8_t*, uint32_t) { return recv_result; }
};
struct FakeChannel {
  ptcp_state state = ptcp_state::OPENED;
  bool ended = false;
  FakeEngine eng;
  int closes = 0;
  ptcp_state get_state() const { return state; }
  void set_state(ptcp_state s) { state = s; }
  bool dead() const { return ended; }
  FakeEngine& engine() { return eng; }
  void close(bool) { ++closes; }
};

class MuxUnderTest : public mux_core<FakeChannel>, public std::enable_shared_from_this<MuxUnderTest> {
 public:
  explicit MuxUnderTest(boost::asio::io_context& io) : mux_core(ptcp_route(), io, 1400, 0, false, nullptr) {}
  std::shared_ptr<FakeChannel> add(uint32_t conv, bool passive) {
    auto ch = std::make_shared<FakeChannel>();
    _ptcps.add(conv, ch, passive);
    return ch;
  }
  using mux_core::claim_id;
  using mux_core::on_notify;
  using mux_core::read_channel;
  using mux_core::user_channel;
  uint8_t state() const { return _state; }
  std::vector<uint32_t> stopped, ended;

 private:
  std::shared_ptr<void> shared_self() override { return shared_from_this(); }
  void notify_packet_(const packet_list&) override {}
  void stop_channel(uint32_t conv, FakeChannel& ch, bool force) override {
    stopped.push_back(conv);
    ch.close(force);
  }
  void drop_outlets() override {}
  void end_channel(FakeChannel& ch) override { ch.ended = true; }
};

}  // namespace

TEST(PtcpMuxCore, IdsForNewChannelsAndTheUsersAccess) {
  boost::asio::io_context io;
  auto m = std::make_shared<MuxUnderTest>(io);
  m->add(5, false);
  auto passive = m->add(6, true);
  passive->state = ptcp_state::READABLE;
  struct Claim {
    uint32_t conv;
    bool zero_ok;
    int64_t want;  // -2: any free id but 0 and the ones taken
  };
  for (const auto& c : std::vector<Claim>{{9, false, 9}, {5, false, -1}, {6, true, -1}, {0, false, -2}}) {
    const int64_t id = m->claim_id(c.conv, c.zero_ok, "in use");
    if (c.want == -2) {
      EXPECT_TRUE(id > 0 && id != 5 && id != 6) << id;
    } else {
      EXPECT_EQ(id, c.want) << c.conv;
    }
  }
  struct Use {
    uint32_t conv;
    bool (*accepts)(ptcp_state);
    bool found;
    size_t unclaimed_after;
  };
  const std::vector<Use> uses = {
      {7, nullptr, false, 1},         // unknown
      {6, takes_writes, false, 0},    // the peer's channel: refused, but now the user's
      {6, has_reads, true, 0},
      {5, takes_writes, true, 0},
  };
  for (const auto& u : uses) {
    EXPECT_EQ(m->user_channel("op", u.conv, u.accepts) != nullptr, u.found) << u.conv;
    EXPECT_EQ(m->unclaimed_passive(), u.unclaimed_after) << u.conv;
  }
}

TEST(PtcpMuxCore, AReadDrainsToTheWriteSideAndStopEndsWithTheLastChannel) {
  struct Read {
    ptcp_state before;
    int recv;
    ptcp_state after;
    int result;
  };
  const std::vector<Read> reads = {
      {ptcp_state::READABLE, 10, ptcp_state::READABLE, 10},
      {ptcp_state::READABLE, 0, ptcp_state::OPENED, 0},
      {ptcp_state::READWRITE, -1, ptcp_state::WRITEABLE, -1},
      {ptcp_state::READWRITING, 0, ptcp_state::WRITING, 0},
      {ptcp_state::WRITEABLE, 5, ptcp_state::WRITEABLE, -1},  // nothing to read: refused
  };
  boost::asio::io_context io;
  for (const auto& r : reads) {
    auto m = std::make_shared<MuxUnderTest>(io);
    auto ch = m->add(3, false);
    ch->state = r.before;
    ch->eng.recv_result = r.recv;
    uint8_t buf[16];
    EXPECT_EQ(m->read_channel(3, buf, sizeof buf), r.result) << short_text(r.before);
    EXPECT_EQ(ch->state, r.after) << short_text(r.before);
  }
  // A graceful stop closes every channel and waits for their CLOSED; the last one ends it.
  auto m = std::make_shared<MuxUnderTest>(io);
  auto a = m->add(1, false);
  auto b = m->add(2, true);
  m->stop(false);
  EXPECT_EQ(m->stopped, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(m->state(), MuxUnderTest::STOPPING);
  m->on_notify(1, ptcp_state::CLOSED);
  EXPECT_EQ(m->state(), MuxUnderTest::STOPPING);
  EXPECT_EQ(m->channel_count(), 1u);
  m->on_notify(2, ptcp_state::CLOSED);
  EXPECT_EQ(m->state(), MuxUnderTest::STOPPED);
  EXPECT_EQ(m->channel_count(), 0u);
  // A forced stop ends what is left at once.
  auto f = std::make_shared<MuxUnderTest>(io);
  auto c = f->add(4, false);
  f->stop(true);
  EXPECT_EQ(f->state(), MuxUnderTest::STOPPED);
  EXPECT_TRUE(c->ended);
  EXPECT_EQ(c->closes, 1);
}

}  // namespace engine_units
