// Two engines of either generation facing each other on one simulated pipe, side 0 (`a`) and 1.
#pragma once

#include <cstdint>

#include "PtcpSim.h"

namespace ptcpsim {

template <class N>
struct PairBed {
  VirtualClock clock;
  Pipe pipe;
  Sim sim{clock, pipe};
  N a;
  N b;
  PairBed(PipeConfig cfg, uint32_t conv) : pipe(clock, cfg), a(clock, pipe, 0, conv), b(clock, pipe, 1, conv) {
    sim.attach(0, &a);
    sim.attach(1, &b);
  }
};

}  // namespace ptcpsim
