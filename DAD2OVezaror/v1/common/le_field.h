#pragma once
// Little-endian integer fields of the v1 punching and relay messages, n bytes wide (n <= 8).

#include <cstdint>
#include <vector>

namespace wz_p2p_v1::le_field {

inline void put(std::vector<uint8_t> &b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t get(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace wz_p2p_v1::le_field
