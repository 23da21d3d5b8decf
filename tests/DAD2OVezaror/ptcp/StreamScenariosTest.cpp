// Scenarios both pseudo-TCP generations run alike, as one test over both: the two streams of a
// pair arrive whole, once and in order both ways over a pipe that loses 10 %, reorders and
// duplicates, for many seeds and path delays; a forced close that finds data the peer has not
// read yet leaves the peer open until its reader has it all.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "V0Node.h"
#include "sim/Beds.h"
#include "sim/DrainThenClose.h"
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
class PtcpForcedClose : public ::testing::Test {};
using BothNodes = ::testing::Types<V0Node, V1Node>;
TYPED_TEST_SUITE(PtcpForcedClose, BothNodes);

TYPED_TEST(PtcpForcedClose, WithUnreadDataClosesThePeerOnlyWhenItsReaderEmptiesTheRing) {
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

}  // namespace stream_scenarios
