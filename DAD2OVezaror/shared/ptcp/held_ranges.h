#pragma once
// Out-of-order data held by a pseudo-TCP receiver, shared by both engine generations.
#include <algorithm>
#include <cstdint>

namespace wz_ptcp {

// Adds [seq, seq+len) to the ordered list of held ranges, merging it with every range it
// overlaps or touches. Kept merged, repeated or overlapping segments from the peer cannot grow
// the list without bound while the gap before them stays open. Every held range lies inside the
// receive window, so offsets from rcv_nxt compare without wrap. List is a std::list of records
// with `seq` and `len` members.
template <class List>
void hold_range(List& list, uint32_t rcv_nxt, uint32_t seq, uint32_t len) {
  uint32_t lo = seq - rcv_nxt;
  uint32_t hi = lo + len;
  auto it = list.begin();
  while (it != list.end()) {
    const uint32_t elo = it->seq - rcv_nxt;
    const uint32_t ehi = elo + it->len;
    if (ehi < lo) {
      ++it;
      continue;
    }
    if (elo > hi) break;
    lo = std::min(lo, elo);
    hi = std::max(hi, ehi);
    it = list.erase(it);
  }
  list.insert(it, typename List::value_type{rcv_nxt + lo, hi - lo});
}

}  // namespace wz_ptcp
