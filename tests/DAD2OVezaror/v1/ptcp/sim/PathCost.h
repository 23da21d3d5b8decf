// What carrying a stream each way between two engines costs on a simulated path: the protocol
// time until both streams have arrived, the datagrams both sides sent, and whether every byte
// arrived once, in order and with both ends open. Tests and the benchmark measure with it.
#pragma once

#include <cstdint>

#include "PairBed.h"

namespace ptcpsim {

struct PathCost {
  double seconds = 0;  // protocol time
  uint64_t datagrams = 0;
  bool whole = false;
};

// Far beyond any sound run: a carry that sends more ends there instead of waiting a storm out.
constexpr uint64_t kStormDatagrams = 400000;

// Carries `a_to_b` bytes from a to b and `b_to_a` back at once; `open(node)` opens a, or b when
// a sends nothing. With `answer_every` both engines answer every bare segment without news at once.
template <class N, class Open>
PathCost carry(const PipeConfig& cfg, uint64_t a_to_b, uint64_t b_to_a, Open open, bool answer_every = false) {
  PairBed<N> p(cfg, 7);
  p.a.tcp().answer_every_bare_segment(answer_every);
  p.b.tcp().answer_every_bare_segment(answer_every);
  p.a.start_sending(a_to_b);
  p.b.start_sending(b_to_a);
  const uint64_t t0 = p.clock.now();
  if (a_to_b > 0)
    open(p.a);
  else
    open(p.b);
  const auto sent = [&] { return p.pipe.sent(0) + p.pipe.sent(1); };
  const auto arrived = [&] { return p.b.received() == a_to_b && p.a.received() == b_to_a; };
  p.sim.run([&] { return arrived() || sent() > kStormDatagrams || p.a.closed() || p.b.closed(); },
            t0 + 3600 * 1000);
  PathCost c;
  c.seconds = (p.clock.now() - t0) / 1000.0;
  c.datagrams = sent();
  c.whole = arrived() && p.a.mismatches() + p.b.mismatches() == 0 && p.a.closed() + p.b.closed() == 0;
  return c;
}

}  // namespace ptcpsim
