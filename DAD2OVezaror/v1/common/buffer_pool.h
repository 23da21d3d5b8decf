#pragma once

#include <cstddef>

namespace wz_p2p_v1 {

// The process-wide allocator behind every v1 buffer's block. Stateless, usable from any thread.
class buffer_pool {
 public:
  static constexpr size_t kMaxBlock = 1073741823;  // 1 GiB - 1

  static buffer_pool &instance();

  // A block of size bytes, or null for 0 or more than kMaxBlock. The system allocator failing for
  // a size in range is fatal.
  void *alloc(size_t size);
  void free(void *block);

  // The block size a need of m bytes gets: the first size class >= m, or m itself beyond 1 MiB.
  static size_t block_size_for(size_t m);
};

}  // namespace wz_p2p_v1
