// The engine alone and in pairs, on virtual time: send path, receive path, clock.
#include <gtest/gtest.h>
#include "shared/ptcp/segment_head.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "sim/Beds.h"
#include "sim/V1Node.h"

using namespace wz_ptcp;
using ptcpsim::V1Node;

namespace engine_test {

using ptcpsim::head_of;

namespace {

constexpr uint32_t kConv = 7;

// Builds one datagram of the peer: a head of 24 bytes and `payload` bytes of the stream from
// payload_at. A test that checks mismatches() passes payload_at equal to seq, so that the bytes
// fit their place in the stream; the timestamps stay 0.
std::vector<uint8_t> seg(uint32_t seq, uint32_t ack, uint16_t wnd, uint8_t flags = 0, size_t payload = 0,
                         uint64_t payload_at = 0) {
  std::vector<uint8_t> d(24 + payload);
  encode_head(segment_head{kConv, seq, ack, flags, wnd, 0, 0}, d.data());
  for (size_t i = 0; i < payload; ++i) d[24 + i] = ptcpsim::stream_byte(payload_at + i);
  return d;
}

struct Solo : ptcpsim::SoloBed<V1Node> {
  Solo() : SoloBed(kConv) {}
  // Connected, with the peer's real window known and nothing in flight.
  void open() {
    // A failed ASSERT_EQ leaves only open(), not the test. The segment fed next replaces the fresh
    // engine's window of 1 by 61440, and written() is cleared so that tests count from zero.
    ASSERT_EQ(a.tcp().Connect(), 0);
    feed(seg(0, 0, 61440));
    a.written().clear();
  }
};

struct Pair : ptcpsim::PairBed<V1Node> {
  explicit Pair(ptcpsim::PipeConfig cfg = {}) : PairBed(cfg, kConv) {}
};

}  // namespace

// 1468 is the MTU of 1492 less the head of 24 bytes.
TEST(PtcpEngine, MssAndWindowsFromMtu1492) {
  Solo s;
  EXPECT_EQ(s.a.tcp().mss(), 1468u);
  EXPECT_EQ(s.a.tcp().mss_level(), 6u);
  EXPECT_EQ(s.a.tcp().ssthresh(), 61440u);
  EXPECT_EQ(s.a.tcp().cwnd(), 8160u);
  EXPECT_EQ(s.a.tcp().rx_rto(), 100u);
}

// Until the peer has named its window, one segment may fly. The first Send writes 1000 + 24 = 1024
// bytes; the second is accepted in full but waits until the acknowledgement brings a window of
// 61440.
TEST(PtcpEngine, FreshEngineSendsFirstSegmentWholeThenWaitsForTheWindow) {
  Solo s;
  ASSERT_EQ(s.a.tcp().Connect(), 0);
  EXPECT_EQ(s.a.tcp().Connect(), -1);
  uint8_t data[1000] = {};
  EXPECT_EQ(s.a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(s.a.written().size(), 1u);
  EXPECT_EQ(s.a.written()[0].second.size(), 1024u);
  EXPECT_EQ(s.a.tcp().Send(data, 1000), 1000);
  EXPECT_EQ(s.a.written().size(), 1u) << "a window of 1 lets one segment fly";
  s.feed(seg(0, 1000, 61440));
  ASSERT_EQ(s.a.written().size(), 2u);
  EXPECT_EQ(head_of(s.a.written()[1].second).seq, 1000u);
}

TEST(PtcpEngine, SendRefusesBeforeConnectAndTakesAtMostOneSegment) {
  Solo s;
  uint8_t data[4000] = {};
  EXPECT_EQ(s.a.tcp().Send(data, 10), -1);
  s.open();
  EXPECT_EQ(s.a.tcp().Send(data, 4000), 1468);
}

// Growth goes by acknowledgement, not by segment: one that covers 4404 bytes adds 1468, not three
// times that.
TEST(PtcpEngine, AckCoveringThreeSegmentsGrowsCwndByOneMssInSlowStart) {
  Solo s;
  s.open();
  uint8_t data[1468] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.a.tcp().Send(data, 1468), 1468);
  ASSERT_EQ(s.a.written().size(), 3u);
  const uint32_t before = s.a.tcp().cwnd();
  s.feed(seg(0, 3 * 1468, 61440));
  EXPECT_EQ(s.a.tcp().cwnd(), before + 1468);
  EXPECT_EQ(s.a.tcp().snd_una(), 3u * 1468);
  EXPECT_EQ(s.a.tcp().send_list_size(), 0u);
  EXPECT_EQ(s.a.tcp().sbuf_held(), 0u);
}

// The first acknowledgement of 1468 is new; those repeated after it are the duplicates. The third
// and the ninth retransmit, but the sixth does not, because it comes too soon after the third.
TEST(PtcpEngine, ThirdDuplicateAckRetransmitsAndSetsTheWindow) {
  Solo s;
  s.open();
  uint8_t data[1468] = {};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(s.a.tcp().Send(data, 1468), 1468);
  ASSERT_EQ(s.a.written().size(), 6u);
  s.feed(seg(0, 1468, 61440));  // first segment acknowledged
  const uint32_t mss = 1468;
  const uint32_t in_flight = 5 * mss;
  s.feed(seg(0, 1468, 61440));
  s.feed(seg(0, 1468, 61440));
  EXPECT_EQ(s.a.tcp().dup_acks(), 2);
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 0u);
  s.feed(seg(0, 1468, 61440));
  ASSERT_EQ(s.count_flag(FLAG_RETRANS), 1u);
  EXPECT_EQ(head_of(s.a.written().back().second).seq, 1468u);
  // With 7340 bytes in flight, ssthresh is max(3670, 2936) = 3670 and cwnd is min(3670, 44040) +
  // 4404 = 8074. The fourth and the fifth duplicate then add 1468 each, up to 11010.
  const uint32_t ssthresh = std::max(in_flight / 2, 2 * mss);
  EXPECT_EQ(s.a.tcp().ssthresh(), ssthresh);
  EXPECT_EQ(s.a.tcp().cwnd(), std::min(ssthresh, 30 * mss) + 3 * mss);
  const uint32_t at3 = s.a.tcp().cwnd();
  s.feed(seg(0, 1468, 61440));
  s.feed(seg(0, 1468, 61440));
  EXPECT_EQ(s.a.tcp().cwnd(), at3 + 2 * mss);
  s.feed(seg(0, 1468, 61440));  // sixth: within m_rx_rto of the fast retransmit
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 1u);
  // The sixth came at the same virtual time as the third; the clock has to pass rx_rto before
  // another duplicate may retransmit.
  s.clock.advance_to(s.clock.now() + s.a.tcp().rx_rto() + 1);
  for (int i = 0; i < 3; ++i) s.feed(seg(0, 1468, 61440));  // ninth, after m_rx_rto
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 2u);
  // A partial acknowledgement retransmits the next hole; a full one ends recovery.
  s.feed(seg(0, 2 * 1468, 61440));
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 3u);
  EXPECT_EQ(head_of(s.a.written().back().second).seq, 2u * 1468);
  s.feed(seg(0, 6 * 1468, 61440));
  EXPECT_EQ(s.a.tcp().dup_acks(), 0);
}

TEST(PtcpEngine, RetransmissionTimeoutBacksOff100To200To400ThenFailsWithErr) {
  Solo s;
  s.open();
  uint8_t data[100] = {};
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  s.sim.run([&] { return s.a.closed() > 0; }, s.clock.now() + 60000);
  ASSERT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_ERR);
  std::vector<uint64_t> times;
  for (auto& w : s.a.written())
    if (head_of(w.second).seq == 0 && w.second.size() == 124) times.push_back(w.first);
  ASSERT_EQ(times.size(), 15u);
  // The time-out stays at 100 for the first three gaps, then doubles to 200 and 400 and grows no
  // further. Fifteen copies make 14 gaps, of which the first seven are checked.
  const uint64_t want[] = {100, 100, 100, 200, 400, 400, 400};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(times[i + 1] - times[i], want[i]) << i;
  EXPECT_EQ(s.a.tcp().rx_rto(), 400u);
}

TEST(PtcpEngine, IdleClockFirst100ThenEvery4000) {
  Solo s;
  ASSERT_EQ(s.a.tcp().Connect(), 0);
  ASSERT_TRUE(s.a.deadline());
  EXPECT_EQ(*s.a.deadline() - s.clock.now(), 100u);
  s.sim.run(nullptr, s.clock.now() + 100);
  ASSERT_TRUE(s.a.deadline());
  EXPECT_EQ(*s.a.deadline() - s.clock.now(), 4000u);
}

// The peer never speaks. The name counts two for each 4000 ms step: 225 steps give 450 at 900100
// ms, then 452 at 904100 and 454 at 908100, where the reset goes out in place of a third probe.
TEST(PtcpEngine, KeepaliveProbesAt450And452AndClosesWithResetAt454) {
  Solo s;
  const uint64_t t0 = s.clock.now();
  ASSERT_EQ(s.a.tcp().Connect(), 0);
  s.sim.run([&] { return s.a.closed() > 0; }, t0 + 2000000);
  ASSERT_EQ(s.a.closed(), 1);
  const auto& w = s.a.written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].first - t0, 100u + 225 * 4000);
  EXPECT_EQ(w[1].first - t0, 100u + 226 * 4000);
  for (int i = 0; i < 2; ++i) {
    // Sequence number 0 less 1 wraps to 0xffffffff, a position before the window, which a peer
    // answers without taking data.
    EXPECT_EQ(head_of(w[i].second).seq, 0xffffffffu) << "probe carries snd_nxt - 1";
    EXPECT_EQ(w[i].second.size(), 24u);
  }
  EXPECT_EQ(w[2].first - t0, 908100u);
  EXPECT_TRUE(head_of(w[2].second).flags & FLAG_RESET);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_RST);
}

// 2000000 ms is more than twice the 908100 after which a silent peer is given up, so staying open
// shows that the answers to the probes set the count back.
TEST(PtcpEngine, PeerThatAnswersProbesStaysOpen) {
  Pair p;
  ASSERT_EQ(p.a.tcp().Connect(), 0);
  p.a.start_sending(10);
  p.sim.run(nullptr, p.clock.now() + 2000000);
  EXPECT_EQ(p.a.closed(), 0);
  EXPECT_EQ(p.b.closed(), 0);
  EXPECT_EQ(p.b.received(), 10u);
  EXPECT_LT(p.a.tcp().nodata_ticks(), 454u);
}

TEST(PtcpEngine, ResetWithNothingUnreadClosesAtOnce) {
  Solo s;
  s.open();
  s.feed(seg(0, 0, 61440, FLAG_RESET));
  EXPECT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_RCVRST);
  const auto d = seg(0, 0, 61440);
  EXPECT_FALSE(s.a.tcp().NotifyPacket(d.data(), d.size())) << "refused after the close";
}

// The peer is silent after its first segment. Gaps between probes double from 200 to 6400 ms. The
// next one would be 12800, from 12700 to 25500; by then the silence is past 15 s, so the engine
// closes instead of probing. At 12700 it was not yet.
TEST(PtcpEngine, WindowProbesDoubleThenCloseAfter15sOfSilence) {
  Solo s;
  ASSERT_EQ(s.a.tcp().Connect(), 0);
  const uint64_t t0 = s.clock.now();
  s.feed(seg(0, 0, 0));  // the peer's window is shut
  uint8_t data[100] = {};
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  EXPECT_TRUE(s.a.written().empty());
  s.sim.run([&] { return s.a.closed() > 0; }, t0 + 120000);
  ASSERT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_TMOUT);
  const auto& w = s.a.written();
  const uint64_t want[] = {100, 300, 700, 1500, 3100, 6300, 12700};
  ASSERT_EQ(w.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(w[i].first - t0, want[i]) << i;
    EXPECT_EQ(head_of(w[i].second).seq, 0xffffffffu);
    EXPECT_EQ(w[i].second.size(), 24u);
  }
  EXPECT_EQ(s.clock.now() - t0, 25500u);
}

// The test is the prober here: 0xffffffff is one before rcv_nxt 0. The answer must be there with
// no clock step run.
TEST(PtcpEngine, ProbeIsAnsweredWithAnImmediateAck) {
  Solo s;
  s.open();
  s.feed(seg(0xffffffff, 0, 61440));
  ASSERT_EQ(s.a.written().size(), 1u);
  const auto h = head_of(s.a.written()[0].second);
  EXPECT_EQ(h.ack, 0u);
  EXPECT_EQ(h.seq, 0u);
}

// A segment opens an engine that never called Connect, and Connect is then refused. The second
// segment extends the stream to 200 without reporting a second open.
TEST(PtcpEngine, PassiveOpenOnFirstSegmentOnlyOnce) {
  Solo s;
  s.feed(seg(0, 0, 61440, 0, 100));
  EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_ESTABLISHED);
  EXPECT_EQ(s.a.opened(), 1);
  EXPECT_EQ(s.a.tcp().Connect(), -1);
  s.feed(seg(100, 0, 61440, 0, 100, 100));
  EXPECT_EQ(s.a.opened(), 1);
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 200u);
}

// 23 is one byte short of a head, and 65536 is one more than a 16-bit length can hold.
TEST(PtcpEngine, ShortAndOversizedDatagramsAreRefusedWithoutClosing) {
  Solo s;
  s.open();
  std::vector<uint8_t> small(23), big(65536);
  EXPECT_FALSE(s.a.tcp().NotifyPacket(small.data(), small.size()));
  EXPECT_FALSE(s.a.tcp().NotifyPacket(big.data(), big.size()));
  EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_ESTABLISHED);
}

// Nobody reads, so the received bytes stay in the ring of 61440. At 61240 there are 200 free: a
// segment of 300 is dropped whole, not cut to 200, and rcv_nxt stays; one of 200 then fills the
// ring exactly.
TEST(PtcpEngine, SegmentBeyondTheFreeRingIsDroppedWhole) {
  Solo s;
  s.open();
  uint32_t seq = 0;
  while (seq < 61240) {
    const uint32_t n = std::min<uint32_t>(1468, 61240 - seq);
    s.feed(seg(seq, 0, 61440, 0, n, seq));
    seq += n;
  }
  ASSERT_EQ(s.a.tcp().rcv_nxt(), 61240u);
  s.feed(seg(61240, 0, 61440, 0, 300, 61240));
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 61240u);
  EXPECT_EQ(s.a.tcp().rbuf_held(), 61240u);
  s.feed(seg(61240, 0, 61440, 0, 200, 61240));
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 61440u);
  EXPECT_EQ(s.a.tcp().rbuf_held(), 61440u);
}

// The range 1000..1500 lies behind a gap, so it is held and the acknowledgement still says 0,
// which tells the peer what is lacking. The repeat must not count twice: 1000 + 500 gives 1500
// received.
TEST(PtcpEngine, OutOfOrderPayloadIsAcknowledgedAtOnceAndReassembled) {
  Solo s;
  s.a.set_reading(true);
  s.open();
  s.feed(seg(1000, 0, 61440, 0, 500, 1000));
  ASSERT_EQ(s.a.written().size(), 1u);
  EXPECT_EQ(head_of(s.a.written()[0].second).ack, 0u);
  s.feed(seg(1000, 0, 61440, 0, 500, 1000));  // duplicate of the held range
  s.feed(seg(0, 0, 61440, 0, 1000, 0));
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 1500u);
  EXPECT_EQ(s.a.received(), 1500u);
  EXPECT_EQ(s.a.mismatches(), 0u);
  EXPECT_EQ(head_of(s.a.written().back().second).ack, 1500u);
}

TEST(PtcpEngine, RepeatedAndOverlappingOutOfOrderSegmentsAreHeldAsMergedRanges) {
  Solo s;
  s.a.set_reading(true);
  s.open();
  // A peer repeating a segment behind a gap it never fills must not grow the held list.
  for (int i = 0; i < 500; ++i) s.feed(seg(1000, 0, 61440, 0, 100, 1000));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  // Overlapping, touching and nested ranges join the one held range; a separate one stays apart.
  s.feed(seg(1050, 0, 61440, 0, 100, 1050));
  // 1000..1150 is held here. Touching 1150..1200 extends the end, 900..1020 the start, and
  // 1010..1030 lies inside, so 900..1200 stays one range.
  s.feed(seg(1150, 0, 61440, 0, 50, 1150));
  s.feed(seg(900, 0, 61440, 0, 120, 900));
  s.feed(seg(1010, 0, 61440, 0, 20, 1010));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  s.feed(seg(2000, 0, 61440, 0, 100, 2000));
  s.feed(seg(1500, 0, 61440, 0, 100, 1500));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 3u);
  s.feed(seg(1400, 0, 61440, 0, 600, 1400));  // bridges the ranges at 1500 and 2000
  EXPECT_EQ(s.a.tcp().recv_list_size(), 2u);
  EXPECT_EQ(s.a.received(), 0u);
  // Filling the first gap delivers 0..1200 at once; the range 1400..2100 waits for its own gap.
  s.feed(seg(0, 0, 61440, 0, 900, 0));
  EXPECT_EQ(s.a.received(), 1200u);
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 1200u);
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  s.feed(seg(1200, 0, 61440, 0, 200, 1200));
  EXPECT_EQ(s.a.received(), 2100u);
  EXPECT_EQ(s.a.mismatches(), 0u);
  EXPECT_EQ(s.a.tcp().recv_list_size(), 0u);
  EXPECT_EQ(head_of(s.a.written().back().second).ack, 2100u);
}

// Random segments in the window, repeated, overlapping and in order, against an interval-set
// model: the held list is exactly the model's disjoint, non-touching ranges, and the stream is
// delivered byte for byte.
TEST(PtcpEngine, HeldRangesMatchAnIntervalModelAndTheStreamArrivesExact) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed * 7717);
    Solo s;
    s.a.set_reading(true);
    s.open();
    std::map<uint32_t, uint32_t> held;  // start -> end, absolute (the test stays far from wrap)
    uint32_t nxt = 0;
    size_t most = 0;
    const uint32_t total = 400000;
    for (int i = 0; i < 6000 && nxt < total; ++i) {
      const bool in_order = rng() % 25 == 0;
      // Offsets reach at most 20000, so a segment ends at most 21468 bytes past nxt, well inside
      // the ring of 61440, and none is dropped for lack of room.
      const uint32_t off = in_order ? 0 : 1 + rng() % 20000;
      // The inner min keeps the unsigned subtraction from wrapping: nxt 395000 and off 6000 would
      // pass the total, which gives length 0, and the step is skipped.
      const uint32_t len = std::min<uint32_t>(1 + rng() % 1468, total - std::min(total, nxt + off));
      if (len == 0) continue;
      const uint32_t lo = nxt + off, hi = lo + len;
      s.feed(seg(lo, 0, 61440, 0, len, lo));
      if (in_order) {
        nxt = hi;
        // An in-order segment joins each held range that it reaches; max keeps nxt when such a
        // range ends before it.
        while (!held.empty() && held.begin()->first <= nxt) {
          nxt = std::max(nxt, held.begin()->second);
          held.erase(held.begin());
        }
      } else {
        uint32_t a = lo, b = hi;
        // upper_bound finds the first range that starts after a, so the one before may overlap or
        // touch a and is taken in too. With 1500..1600 and 2000..2100 held, 1400..2000 swallows
        // both and leaves 1400..2100.
        auto it = held.upper_bound(a);
        if (it != held.begin() && std::prev(it)->second >= a) --it;
        while (it != held.end() && it->first <= b) {
          a = std::min(a, it->first);
          b = std::max(b, it->second);
          it = held.erase(it);
        }
        held[a] = b;
      }
      ASSERT_EQ(s.a.tcp().rcv_nxt(), nxt) << seed << "/" << i;
      ASSERT_EQ(s.a.tcp().recv_list_size(), held.size()) << seed << "/" << i;
      s.a.written().clear();
      most = std::max(most, held.size());
    }
    EXPECT_GE(most, 5u) << seed << ": several gaps were open at once";
    while (nxt < total) {  // the peer fills every remaining gap in order
      const uint32_t len = std::min<uint32_t>(1468, total - nxt);
      s.feed(seg(nxt, 0, 61440, 0, len, nxt));
      // A fill that reaches a held range moves the engine's rcv_nxt past it; going on from there
      // skips what it already has.
      nxt = std::max(nxt + len, s.a.tcp().rcv_nxt());
    }
    EXPECT_EQ(s.a.received(), total) << seed;
    EXPECT_EQ(s.a.mismatches(), 0u) << seed;
    EXPECT_EQ(s.a.tcp().recv_list_size(), 0u) << seed;
  }
}

// Only whole segments leave the send list: 1500 covers just the first, so snd_una stops at 1000.
// The ring keeps the second with its head, 1000 + 24 = 1024 bytes, until 2000 is acknowledged.
TEST(PtcpEngine, AckEndingInsideASegmentKeepsListAndRingAligned) {
  Solo s;
  s.open();
  uint8_t data[1000] = {};
  ASSERT_EQ(s.a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(s.a.tcp().Send(data, 1000), 1000);
  s.feed(seg(0, 1500, 61440));  // ends inside the second segment
  EXPECT_EQ(s.a.tcp().snd_una(), 1000u);
  EXPECT_EQ(s.a.tcp().send_list_size(), 1u);
  EXPECT_EQ(s.a.tcp().sbuf_held(), 1024u);
  s.feed(seg(0, 2000, 61440));
  EXPECT_EQ(s.a.tcp().sbuf_held(), 0u);
}

// With 1000 bytes unacknowledged, Close(false) only marks the shutdown. A segment acknowledging 0
// changes nothing; the one with 1000 leaves nothing outstanding, so the engine sends a reset and
// closes.
TEST(PtcpEngine, GracefulCloseDiscardsIncomingPayloadAndResetsWhenAllIsAcknowledged) {
  Solo s;
  s.open();
  uint8_t data[1000] = {};
  ASSERT_EQ(s.a.tcp().Send(data, 1000), 1000);
  s.a.tcp().Close(false);
  EXPECT_EQ(s.a.closed(), 0);
  EXPECT_EQ(s.a.tcp().shutdown(), PseudoTcp::SD_GRACEFUL);
  s.feed(seg(0, 0, 61440, 0, 50));  // acknowledges nothing new: ignored
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 0u);
  s.a.written().clear();
  s.feed(seg(0, 1000, 61440, 0, 50));
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 0u) << "payload discarded while closing";
  EXPECT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_RST);
  ASSERT_FALSE(s.a.written().empty());
  EXPECT_TRUE(head_of(s.a.written().back().second).flags & FLAG_RESET);
}

TEST(PtcpEngine, PureAcksComeFromThePool) {
  Solo s;
  s.open();
  for (int i = 0; i < 50; ++i) s.feed(seg(static_cast<uint32_t>(i * 10), 0, 61440, 0, 10, i * 10));
  EXPECT_EQ(s.a.written().size(), 50u);
  s.a.written().clear();
  EXPECT_EQ(s.a.tcp().acks().handed_out(), 0u);
  EXPECT_GE(s.a.tcp().acks().free_count(), 1u);
}

// While more_in_batch is set, acknowledgements are processed but the two queued segments stay
// back. The last one of the batch releases both, though it acknowledges nothing new.
TEST(PtcpEngine, AcksInTheMiddleOfABatchDoNotSendNewData) {
  Solo s;
  ASSERT_EQ(s.a.tcp().Connect(), 0);
  uint8_t data[1000] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(s.a.written().size(), 1u);
  s.a.tcp().set_more_in_batch(true);
  s.feed(seg(0, 1000, 61440));
  s.feed(seg(0, 1000, 61440));
  EXPECT_EQ(s.a.written().size(), 1u) << "the window opened, but the batch goes on";
  s.a.tcp().set_more_in_batch(false);
  s.feed(seg(0, 1000, 61440));
  EXPECT_EQ(s.a.written().size(), 3u);
}

// Hostile or corrupted segments: random heads near the live sequence space, random lengths.
// The engine may close, but its rings and lists stay within their bounds.
TEST(PtcpEngine, RandomSegmentsKeepRingsAndListsInBounds) {
  std::mt19937 rng(5757);
  size_t fed = 0;
  for (int round = 0; round < 20; ++round) {
    Solo s;
    s.a.set_reading(true);
    s.open();
    uint8_t data[1468] = {};
    for (int i = 0; i < 2000 && s.a.closed() == 0; ++i) {
      if (rng() % 4 == 0) (void)s.a.tcp().Send(data, 1 + rng() % 1468);
      // Offsets from -70000 to 69999 reach beyond the window of 61440 on both sides; the cast lets
      // a negative one wrap modulo 2^32, as sequence numbers do.
      const uint32_t seq = s.a.tcp().rcv_nxt() + static_cast<uint32_t>(static_cast<int32_t>(rng() % 140000) - 70000);
      const uint32_t ack = s.a.tcp().snd_una() + static_cast<uint32_t>(static_cast<int32_t>(rng() % 20000) - 10000);
      uint8_t flags = 0;
      if (rng() % 1000 == 0) flags |= FLAG_RESET;
      if (rng() % 20 == 0) flags |= FLAG_CTRL;
      auto d = seg(seq, ack, static_cast<uint16_t>(rng()), flags, rng() % 2000);
      // The new length is 0 to 29 bytes, mostly less than a head of 24, so cut heads are fed as
      // well.
      if (rng() % 10 == 0) d.resize(rng() % 30);
      s.a.tcp().NotifyPacket(d.data(), d.size());
      ++fed;
      if (rng() % 8 == 0) s.sim.run(nullptr, s.clock.now() + rng() % 500);
      ASSERT_LE(s.a.tcp().rbuf_held(), 61440u);
      ASSERT_LE(s.a.tcp().sbuf_held(), 92160u);
      // Each listed segment keeps at least its 24-byte head in the ring, so the list cannot be
      // longer than the held bytes divided by 24.
      ASSERT_LE(s.a.tcp().send_list_size() * 24, s.a.tcp().sbuf_held());
    }
  }
  // A round ends early when the engine closes; of 40000 possible segments more than 10000 must
  // have been fed, or the bounds were hardly tested.
  EXPECT_GT(fed, 10000u);
}

TEST(PtcpEngine, RoundTripSamplesSetSrttRttvarAndRto) {
  Solo s;
  s.open();
  uint8_t data[100] = {};
  // The peer echoes the engine's send time in tsecr; a sample is the current time less this echo.
  auto ack_with_echo = [&](uint32_t ack, uint32_t tsecr) {
    std::vector<uint8_t> d(24);
    encode_head(segment_head{kConv, 0, ack, 0, 61440, 0, tsecr}, d.data());
    s.feed(d);
  };
  const uint32_t t0 = s.clock.now32();
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  s.clock.advance_to(s.clock.now() + 300);
  ack_with_echo(100, t0);  // first sample 300: srtt 300, rttvar 150, rto 300 + 600
  EXPECT_EQ(s.a.tcp().srtt(), 300u);
  EXPECT_EQ(s.a.tcp().rx_rto(), 900u);
  const uint32_t t1 = s.clock.now32();
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  s.clock.advance_to(s.clock.now() + 100);
  ack_with_echo(200, t1);  // rttvar (450 + 200) / 4 = 162, srtt (2100 + 100) / 8 = 275
  EXPECT_EQ(s.a.tcp().srtt(), 275u);
  EXPECT_EQ(s.a.tcp().rx_rto(), 275u + 4 * 162);
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  ack_with_echo(300, s.clock.now32() + 5000);  // an echo from the future gives no sample
  EXPECT_EQ(s.a.tcp().srtt(), 275u);
  ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  s.clock.advance_to(s.clock.now() + 1);
  // Each turn acknowledges everything and sends anew, so the next acknowledgement covers new data.
  // The first sample of 1 takes srtt from 275 to (1925 + 1) / 8 = 240.
  for (int i = 0; i < 40; ++i) {  // tiny samples: the time-out never goes below 100
    const uint32_t t = s.clock.now32();
    s.clock.advance_to(s.clock.now() + 1);
    ack_with_echo(s.a.tcp().snd_nxt(), t);
    ASSERT_EQ(s.a.tcp().Send(data, 100), 100);
  }
  EXPECT_EQ(s.a.tcp().rx_rto(), 100u);
}
}  // namespace engine_test
