// The allocator of v0 buffers: stateless, blocks from the system allocator, 1 to 2^30 - 1 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wz_p2p {

class buffer_pool {
 public:
  static constexpr uint64_t kMaxBlock = (uint64_t{1} << 30) - 1;
  static buffer_pool& instance();
  // Null for 0 bytes, more than kMaxBlock bytes, or when the system has no memory.
  uint8_t* alloc(uint64_t size);
  void dealloc(uint8_t* block);
  // The storage size for a need of n bytes: the first of the 24 size classes (128 B to 1 MiB)
  // that holds n, or n itself above 1 MiB.
  static uint64_t size_class(uint64_t n);
};

}  // namespace wz_p2p
