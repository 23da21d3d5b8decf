// Scenarios both pseudo-TCP generations run alike, as one test over both: the two streams of a
// pair arrive whole, once and in order both ways over a pipe that loses 10 %, reorders and
// duplicates, for many seeds and path delays; a forced close that finds data the peer has not
// read yet leaves the peer open until its reader has it all; a reset never hands the reader a
// byte at an offset its sender did not give it; a reader away for seconds or minutes is probed
// and gets every byte, a writer back after a quiet spell probes before giving up, a silent peer
// ends the channel after 15 s; bare segments are answered at once when they tell something new,
// else while received payload pays for it and then once per ack delay; both ways at once over a
// bad path cost no more than about what the two one-way runs cost, and over a reordering path
// take no longer than with every bare segment answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "V0Node.h"
#include "shared/ptcp/segment_head.h"
#include "sim/Beds.h"
#include "sim/DrainThenClose.h"
#include "sim/PathCost.h"
#include "sim/V1Node.h"

namespace stream_scenarios {

struct LossCase {
  const char* version;
  double reorder, duplicate;
  uint32_t delay_step;  // one-way delay 5 + seed * step % 40 ms
  uint64_t total;       // plus seed * 7919 bytes; half as many come back
  uint32_t back_piece;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.version; }

namespace {

using ptcpsim::V0Node;
using ptcpsim::V1Node;

void open_node(V0Node& n) { (void)n.connect(); }
void open_node(V1Node& n) { ASSERT_EQ(n.tcp().Connect(), 0); }
// The passive side's stream back: v0 in pieces of `piece` bytes, v1 one segment per send.
void send_back(V0Node& n, uint64_t total, uint32_t piece) { n.start_sending(total, piece); }
void send_back(V1Node& n, uint64_t total, uint32_t) { n.start_sending(total); }

template <class N>
void run_loss_case(const LossCase& c) {
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    ptcpsim::PipeConfig cfg;
    cfg.loss = 0.10;
    cfg.reorder = c.reorder;
    cfg.duplicate = c.duplicate;
    cfg.one_way_ms = 5 + static_cast<uint32_t>(seed * c.delay_step % 40);
    cfg.seed = seed;
    ptcpsim::VirtualClock clock;
    ptcpsim::Pipe pipe(clock, cfg);
    ptcpsim::Sim sim(clock, pipe);
    N a(clock, pipe, 0, 7);
    N b(clock, pipe, 1, 7);
    sim.attach(0, &a);
    sim.attach(1, &b);
    const uint64_t total = c.total + seed * 7919;
    open_node(a);
    a.start_sending(total);
    // b opens passively on a's first segment, then streams back.
    bool b_started = false;
    const bool done = sim.run(
        [&] {
          if (!b_started && b.opened()) {
            send_back(b, total / 2, c.back_piece);
            b_started = true;
          }
          return b.received() == total && a.received() == total / 2;
        },
        clock.now() + 3600 * 1000);
    EXPECT_TRUE(done) << "seed " << seed << ": b got " << b.received() << ", a got " << a.received();
    EXPECT_EQ(a.mismatches() + b.mismatches(), 0u) << seed;
    EXPECT_EQ(a.closed() + b.closed(), 0) << seed;
    EXPECT_GT(pipe.dropped(), 0u) << seed;
    if (seed == 1)
      std::printf("%s seed 1: %llu dropped, %.1f s of protocol time\n", c.version,
                  static_cast<unsigned long long>(pipe.dropped()), (clock.now() - 1000000) / 1000.0);
  }
}

}  // namespace

class PtcpStreams : public ::testing::TestWithParam<LossCase> {};

TEST_P(PtcpStreams, ArriveWholeBothWaysUnderLossReorderAndDuplicatesOverManySeeds) {
  const LossCase c = GetParam();
  if (std::string(c.version) == "v0")
    run_loss_case<V0Node>(c);
  else
    run_loss_case<V1Node>(c);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, PtcpStreams,
                         ::testing::Values(LossCase{"v0", 0.05, 0.02, 7, 1500000, 1000},
                                           LossCase{"v1", 0.10, 0.05, 1, 150000, 0}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.version); });

template <class N>
class PtcpBothVersions : public ::testing::Test {};
using BothNodes = ::testing::Types<V0Node, V1Node>;
struct VersionName {
  template <class N>
  static std::string GetName(int) {
    return std::is_same<N, V0Node>::value ? "v0" : "v1";
  }
};
TYPED_TEST_SUITE(PtcpBothVersions, BothNodes, VersionName);

TYPED_TEST(PtcpBothVersions, ForcedCloseWithUnreadDataClosesThePeerOnlyWhenItsReaderEmptiesTheRing) {
  using Tcp = std::decay_t<decltype(std::declval<TypeParam&>().tcp())>;
  ptcpsim::PairBed<TypeParam> p({}, 7);
  p.b.set_reading(false);
  open_node(p.a);
  p.a.start_sending(10);
  p.sim.run([&] { return p.b.tcp().rbuf_held() == 10; }, p.clock.now() + 5000);
  ASSERT_EQ(p.b.tcp().rbuf_held(), 10u);
  p.a.tcp().Close(true);
  EXPECT_EQ(p.a.closed(), 1);
  EXPECT_EQ(p.a.tcp().last_close(), Tcp::CT_RST);
  p.sim.run(nullptr, p.clock.now() + 1000);
  ptcpsim::expect_drain_then_close(p.b, 10);
}

// A reset that finds unread bytes; a segment sent before it arrives after it, and the one sent
// after that was held out of order. The reader gets what came in order before the reset and
// nothing else, each byte at the offset its sender gave it, whether it reads before the late
// segment comes or after.
TYPED_TEST(PtcpBothVersions, AResetNeverHandsTheReaderAByteAtAnOffsetThePeerDidNotSendItAt) {
  using Tcp = std::decay_t<decltype(std::declval<TypeParam&>().tcp())>;
  for (const bool read_before_late : {false, true}) {
    SCOPED_TRACE(read_before_late ? "the reader takes the ring before the late segment" : "the reader comes after");
    ptcpsim::PairBed<TypeParam> p({}, 7);
    p.b.set_reading(false);
    open_node(p.a);
    const uint32_t mss = p.a.tcp().mss();
    p.a.start_sending(mss);
    ASSERT_TRUE(p.sim.run(
        [&] { return p.b.tcp().rbuf_held() == mss && p.a.tcp().snd_una() == p.a.tcp().snd_nxt(); },
        p.clock.now() + 5000));
    // From here the test hands a's datagrams to b in an order of its own.
    std::vector<std::vector<uint8_t>> held_back;
    p.pipe.set_tap([&held_back](int from, uint64_t, const uint8_t* d, size_t n) {
      if (from == 0) held_back.emplace_back(d, d + n);
    });
    p.pipe.set_mute(0, true);
    p.a.start_sending(3 * uint64_t(mss));
    p.a.tcp().Close(true);
    ASSERT_EQ(held_back.size(), 3u) << "two segments and the reset";
    const auto& late = held_back[0];
    const auto& early = held_back[1];
    const auto& reset = held_back[2];
    ASSERT_EQ(late.size(), wz_ptcp::HEADER_SIZE + mss);
    ASSERT_EQ(early.size(), wz_ptcp::HEADER_SIZE + mss);
    ASSERT_NE(ptcpsim::head_of(reset).flags & wz_ptcp::FLAG_RESET, 0);

    p.b.deliver(early.data(), early.size());
    p.b.deliver(reset.data(), reset.size());
    EXPECT_EQ(p.b.tcp().shutdown(), Tcp::SD_PASSIVE);
    if (read_before_late) {
      EXPECT_EQ(p.b.read_once(mss), static_cast<int>(mss));
    }
    p.b.deliver(late.data(), late.size());
    p.b.set_reading(true);
    p.b.pump_recv();
    EXPECT_EQ(p.b.mismatches(), 0u);
    EXPECT_EQ(p.b.received(), mss) << "only what came in order before the reset";
    EXPECT_EQ(p.b.closed(), 1);
    EXPECT_EQ(p.b.tcp().last_close(), Tcp::CT_PCLS);
  }
}

// b's reader, away until now, comes back: the `total` bytes a sends all arrive, whole, with both
// ends open.
template <class N>
void reader_back_gets_every_byte(ptcpsim::PairBed<N>& p, uint64_t total) {
  p.b.set_reading(true);
  p.b.pump_recv();
  p.b.up_clock();
  p.sim.run([&] { return p.b.received() == total || p.a.closed() || p.b.closed(); }, p.clock.now() + 120000);
  EXPECT_EQ(p.b.received(), total);
  EXPECT_EQ(p.b.mismatches(), 0u);
  EXPECT_EQ(p.a.closed() + p.b.closed(), 0);
}

// A reader away for seconds or minutes, its ring full most of that time. The sender holds back
// a segment the peer's window cannot take and probes the window, so nothing goes out only to be
// dropped; a peer that answers the probes, however far apart they have backed off, is not
// silent; the channel stays open and, with the reader back, every byte arrives.
TYPED_TEST(PtcpBothVersions, AReaderAwayForSecondsOrMinutesGetsEveryByte) {
  constexpr uint64_t kTotal = 400000;
  for (const uint64_t away : {5000u, 20000u, 60000u, 300000u}) {
    SCOPED_TRACE(away);
    ptcpsim::PairBed<TypeParam> p({}, 7);
    p.b.set_reading(false);
    open_node(p.a);
    p.a.start_sending(kTotal);
    p.sim.run(nullptr, p.clock.now() + away);
    EXPECT_EQ(p.a.closed(), 0) << "the sender gave up while the reader was away";
    EXPECT_LT(p.b.tcp().rcv_wnd(), p.a.tcp().mss()) << "the ring filled";
    reader_back_gets_every_byte(p, kTotal);
  }
}

// A writer that filled the peer's ring to within less than a segment and then had nothing to
// send for 20 s: when it writes again it probes the shut window before it judges the peer
// silent, and with the reader back every byte arrives.
TYPED_TEST(PtcpBothVersions, AWriterBackAfterAQuietSpellProbesTheShutWindowBeforeGivingUp) {
  constexpr uint64_t kFirst = 61340, kTotal = 200000;
  ptcpsim::PairBed<TypeParam> p({}, 7);
  p.b.set_reading(false);
  open_node(p.a);
  p.a.start_sending(kFirst);
  ASSERT_TRUE(p.sim.run([&] { return p.a.tcp().sbuf_held() == 0; }, p.clock.now() + 10000));
  EXPECT_LT(p.a.tcp().snd_wnd(), p.a.tcp().mss());
  p.sim.run(nullptr, p.clock.now() + 20000);
  p.a.start_sending(kTotal);
  p.sim.run(nullptr, p.clock.now() + 5000);
  EXPECT_EQ(p.a.closed(), 0) << "closed without asking the peer";
  reader_back_gets_every_byte(p, kTotal);
}

// The same sender facing a peer that falls silent with its window closed: the probes go
// unanswered, and the channel ends as timed out once nothing has come for 15 s, not sooner.
TYPED_TEST(PtcpBothVersions, APeerSilentWithItsWindowClosedEndsTheSenderAfterFifteenSeconds) {
  using Tcp = std::decay_t<decltype(std::declval<TypeParam&>().tcp())>;
  ptcpsim::PipeConfig cfg;
  cfg.one_way_ms = 25;
  ptcpsim::PairBed<TypeParam> p(cfg, 7);
  bool silent = false;
  uint64_t last_from_b = 0;
  p.pipe.set_tap([&](int from, uint64_t at, const uint8_t*, size_t) {
    if (from == 1 && !silent) last_from_b = at;
  });
  p.b.set_reading(false);
  open_node(p.a);
  p.a.start_sending(400000);
  p.sim.run(nullptr, p.clock.now() + 3000);
  EXPECT_LT(p.b.tcp().rcv_wnd(), p.a.tcp().mss()) << "the ring filled";
  silent = true;
  p.pipe.set_mute(1, true);
  ASSERT_TRUE(p.sim.run([&] { return p.a.closed() != 0; }, p.clock.now() + 60000));
  EXPECT_EQ(p.a.tcp().last_close(), Tcp::CT_TMOUT);
  EXPECT_GE(p.clock.now(), last_from_b + cfg.one_way_ms + Tcp::kProbeSilence);
}

// The answers to bare segments, b's peer played by hand: one whose seq is rcv_nxt and that tells
// nothing new is not answered; one whose seq is not (the peer has sent what has not arrived, or
// probes the window) is answered at once when it acknowledges new data (b's two segments in
// flight), else while the payload b has received pays for it (two answers per segment with
// payload, at most 64 saved up), and beyond that once per ack delay.
TYPED_TEST(PtcpBothVersions, BareSegmentsWithoutNewsAreAnsweredWhilePayloadPaysForThemElseOncePerAckDelay) {
  using Tcp = std::decay_t<decltype(std::declval<TypeParam&>().tcp())>;
  constexpr size_t kSaved = wz_ptcp::bare_answers::kMaxSaved;
  ptcpsim::PairBed<TypeParam> p({}, 7);
  p.a.start_sending(1000);
  p.b.start_sending(1000);
  open_node(p.a);
  ASSERT_TRUE(p.sim.run(
      [&] {
        return p.a.received() == 1000 && p.b.received() == 1000 && p.a.tcp().snd_una() == p.a.tcp().snd_nxt() &&
               p.b.tcp().snd_una() == p.b.tcp().snd_nxt();
      },
      p.clock.now() + 5000));
  p.pipe.set_mute(0, true);
  p.pipe.set_mute(1, true);
  p.sim.run(nullptr, p.clock.now() + 2 * Tcp::kAckDelay);
  std::vector<std::vector<uint8_t>> from_b;
  p.pipe.set_tap([&from_b](int from, uint64_t, const uint8_t* d, size_t n) {
    if (from == 1) from_b.emplace_back(d, d + n);
  });
  const uint32_t rcv = p.b.tcp().rcv_nxt();
  const uint32_t una = p.b.tcp().snd_una();
  const uint32_t mss = p.b.tcp().mss();
  p.b.start_sending(1000 + 2 * uint64_t(mss));
  ASSERT_EQ(from_b.size(), 2u) << "two segments in flight";
  // A segment from the peer, bare or with `len` bytes of payload; how many datagrams b sent at
  // once in answer (each a bare acknowledgement of rcv).
  const auto feed = [&](uint32_t seq, uint32_t ack, uint32_t len = 0) {
    std::vector<uint8_t> d(wz_ptcp::HEADER_SIZE + len, 0x5a);
    wz_ptcp::segment_head h;
    h.conv = 7;
    h.seq = seq;
    h.ack = ack;
    h.wnd = 0xF000;
    h.tsval = p.clock.now32();
    wz_ptcp::encode_head(h, d.data());
    const size_t before = from_b.size();
    p.b.deliver(d.data(), d.size());
    for (size_t i = before; i < from_b.size(); ++i) {
      EXPECT_EQ(from_b[i].size(), wz_ptcp::HEADER_SIZE);
      EXPECT_EQ(ptcpsim::head_of(from_b[i]).ack, rcv);
    }
    return from_b.size() - before;
  };
  const uint32_t acked = una + 2 * mss;  // all of b's data, from here on nothing is in flight
  // No-news duplicates fed until one goes unanswered: how many were answered.
  const auto answered_in_a_row = [&] {
    size_t n = 0;
    while (n <= kSaved + 1 && feed(rcv + 500, acked) == 1) ++n;
    return n;
  };
  EXPECT_EQ(feed(rcv, una), 0u) << "in sequence, nothing new";
  EXPECT_EQ(feed(rcv + 500, una + mss), 1u) << "new data acknowledged";
  EXPECT_EQ(feed(rcv + 500, acked), 1u) << "more new data acknowledged, at once again";
  const size_t first = answered_in_a_row();
  EXPECT_GE(first, 1u) << "what the setup's payload saved, and one beyond it";
  EXPECT_LE(first, kSaved + 1);
  EXPECT_EQ(feed(rcv + 500, acked), 0u) << "another duplicate within the ack delay";
  EXPECT_EQ(feed(rcv - 1, acked), 0u) << "a window probe within the ack delay";
  p.sim.run(nullptr, p.clock.now() + Tcp::kAckDelay);
  EXPECT_EQ(feed(rcv - 1, acked), 1u) << "a window probe after it";
  // Payload pays for answers, out of order here so that rcv_nxt stays.
  EXPECT_EQ(feed(rcv + 10000, acked, 100), 1u) << "payload is acknowledged at once";
  EXPECT_EQ(answered_in_a_row(), 2u) << "one segment with payload pays for two answers";
  for (uint32_t i = 1; i <= 40; ++i) ASSERT_EQ(feed(rcv + 10000 + i * 200, acked, 100), 1u) << i;
  EXPECT_EQ(answered_in_a_row(), kSaved) << "forty segments with payload, no more than the most saved";
}

// Opens a node of either version (for carry).
struct Opener {
  template <class N>
  void operator()(N& n) const {
    open_node(n);
  }
};

// Both ways at once over a path that loses 5 %, reorders 30 % and duplicates 20 %: each end
// misses data of the other most of the time, and an acknowledgement must not be answered by one
// that is answered again without end. Both ways cost at most twice the two one-way runs.
TYPED_TEST(PtcpBothVersions, BothWaysOnALossyReorderingDuplicatingPathCostAtMostTwiceTheOneWayRuns) {
  constexpr uint64_t kMiB = 1 << 20;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const ptcpsim::PipeConfig cfg = ptcpsim::lossy(0.05, 0.30, 0.20, seed);
    const ptcpsim::PathCost there = ptcpsim::carry<TypeParam>(cfg, kMiB, 0, Opener{});
    const ptcpsim::PathCost back = ptcpsim::carry<TypeParam>(cfg, 0, kMiB, Opener{});
    const ptcpsim::PathCost both = ptcpsim::carry<TypeParam>(cfg, kMiB, kMiB, Opener{});
    EXPECT_TRUE(there.whole && back.whole) << seed;
    EXPECT_TRUE(both.whole) << seed;
    EXPECT_LE(both.datagrams, 2 * (there.datagrams + back.datagrams)) << seed;
    std::printf("seed %llu: one way %llu + %llu datagrams, both ways %llu\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(there.datagrams), static_cast<unsigned long long>(back.datagrams),
                static_cast<unsigned long long>(both.datagrams));
  }
}

// Both ways at once over paths that reorder 30 % (no duplicates) and lose 1, 5 or 10 %: each end
// owes the other most of its duplicate acknowledgements as answers to bare segments. Over 40
// seeds the transfers take no more than 1.05 times as long as when every bare segment without
// news is answered at once.
TYPED_TEST(PtcpBothVersions, BothWaysOnAReorderingPathTakeNoLongerThanWithEveryBareSegmentAnswered) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kSeeds = 40;
  for (const double loss : {0.01, 0.05, 0.10}) {
    double paid = 0, every = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
      const ptcpsim::PipeConfig cfg = ptcpsim::lossy(loss, 0.30, 0.0, seed);
      const ptcpsim::PathCost with = ptcpsim::carry<TypeParam>(cfg, kMiB, kMiB, Opener{});
      const ptcpsim::PathCost all = ptcpsim::carry<TypeParam>(cfg, kMiB, kMiB, Opener{}, true);
      EXPECT_TRUE(with.whole && all.whole) << loss << ", seed " << seed;
      paid += with.seconds;
      every += all.seconds;
    }
    EXPECT_LE(paid, 1.05 * every) << "loss " << loss * 100 << " %";
    std::printf("loss %.0f%%: %.2f s, every bare segment answered %.2f s (%.3f)\n", loss * 100, paid / kSeeds,
                every / kSeeds, paid / every);
  }
}

}  // namespace stream_scenarios
