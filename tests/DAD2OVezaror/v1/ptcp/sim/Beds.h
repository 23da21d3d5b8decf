// Test beds of either engine generation on the simulated pipe: one engine whose segments are
// recorded and go nowhere (the test plays its peer by hand), or two engines facing each other
// (PairBed.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PairBed.h"
#include "PtcpSim.h"
#include "shared/ptcp/segment_head.h"

namespace ptcpsim {

// The head of a segment an engine wrote; a test fails where it does not decode.
inline wz_ptcp::segment_head head_of(const std::vector<uint8_t>& d) {
  wz_ptcp::segment_head h{};
  EXPECT_TRUE(wz_ptcp::decode_head(d.data(), d.size(), h));
  return h;
}

template <class N>
struct SoloBed {
  VirtualClock clock;
  Pipe pipe{clock, {}};
  Sim sim{clock, pipe};
  N a;
  explicit SoloBed(uint32_t conv) : a(clock, pipe, 0, conv) {
    a.set_record(true);
    a.set_reading(false);
    pipe.set_mute(0, true);
    sim.attach(0, &a);
  }
  void feed(const std::vector<uint8_t>& d) { a.deliver(d.data(), d.size()); }
  void run_for(uint64_t ms) { sim.run(nullptr, clock.now() + ms); }
  // How many of the recorded segments carry `flag`.
  size_t count_flag(uint8_t flag) {
    size_t n = 0;
    for (const auto& w : a.written())
      if (head_of(N::bytes_of(w)).flags & flag) ++n;
    return n;
  }
};

}  // namespace ptcpsim
