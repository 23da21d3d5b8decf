/*
 * Carries datagrams between two sides in virtual time. Pipe::send settles a datagram's fate at
 * once from the seeded generator and queues what survives by due time, ties in queueing order.
 * Sim::run jumps the shared clock to the earliest queued datagram or node deadline and handles
 * that one event, which may send more, until `done` holds or time runs out.
 */
#include "PtcpSim.h"

#include <algorithm>

namespace ptcpsim {

Pipe::Pipe(VirtualClock& clock, PipeConfig cfg) : clock_(clock), cfg_(cfg), rng_(cfg.seed) {}

void Pipe::schedule(int to, uint64_t due, const uint8_t* data, size_t len) {
  q_.push(Item{due, order_++, to, std::vector<uint8_t>(data, data + len)});
}

void Pipe::send(int from, const uint8_t* data, size_t len) {
  ++sent_[from];
  if (tap_) tap_(from, clock_.now(), data, len);
  if (mute_[from]) return;
  const uint64_t now = clock_.now();
  uint64_t depart = now;
  if (cfg_.bytes_per_ms != 0) {
    // Serialisation on the sender's link: a queue that drains at the link rate.
    depart = std::max(now, link_free_[from]) + (len + cfg_.bytes_per_ms - 1) / cfg_.bytes_per_ms;
    // Times round up: 250 bytes at 100 per ms take 3 ms. This precedes the loss draw, so a lost
    // datagram still occupies the link.
    link_free_[from] = depart;
  }
  if (uni_(rng_) < cfg_.loss) {
    ++dropped_;
    return;
  }
  uint64_t due = depart + cfg_.one_way_ms;
  if (cfg_.reorder > 0 && uni_(rng_) < cfg_.reorder) due += 1 + rng_() % cfg_.reorder_extra_ms;
  schedule(1 - from, due, data, len);
  if (cfg_.duplicate > 0 && uni_(rng_) < cfg_.duplicate) schedule(1 - from, due + rng_() % 20, data, len);
}

std::optional<uint64_t> Pipe::next_time() const {
  if (q_.empty()) return std::nullopt;
  return q_.top().due;
}

bool Pipe::pop_due(uint64_t now, int& to, std::vector<uint8_t>& data) {
  if (q_.empty() || q_.top().due > now) return false;
  to = q_.top().to;
  // Moving only the bytes leaves `due` and `order`, which pop() compares, intact.
  data = std::move(const_cast<Item&>(q_.top()).data);
  q_.pop();
  return true;
}

bool Sim::run(const std::function<bool()>& done, uint64_t until) {
  std::vector<uint8_t> d;
  for (;;) {
    if (done && done()) return true;
    std::optional<uint64_t> next = pipe_.next_time();
    int who = -1;
    for (int i = 0; i < 2; ++i) {
      if (!nodes_[i]) continue;
      auto dl = nodes_[i]->deadline();
      // Strictly earlier, so on a tie a queued datagram goes before a deadline, and side 0 before
      // side 1.
      if (dl && (!next || *dl < *next)) {
        next = dl;
        who = i;
      }
    }
    if (!next || *next > until) {
      clock_.advance_to(until);
      return done && done();
    }
    clock_.advance_to(*next);
    ++events_;
    if (who >= 0) {
      nodes_[who]->on_deadline(clock_.now());
      continue;
    }
    int to = 0;
    if (pipe_.pop_due(clock_.now(), to, d) && nodes_[to]) nodes_[to]->deliver(d.data(), d.size());
  }
}

}  // namespace ptcpsim
