/*
 * Hands out heap blocks and rounds a wanted size up to one of 24 fixed classes. The two are
 * separate: alloc takes the size it is given unrounded, so a caller rounds with block_size_for
 * first.
 */
#include "v1/common/buffer_pool.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace wz_p2p_v1 {

namespace {
// No 768 between 512 and 1024: the classes as peers and earlier builds size them.
constexpr size_t kSizeClasses[] = {128,   192,   256,    384,    512,    1024,   2048,   3072,
                                   4096,  8192,  12288,  16384,  24576,  32768,  49152,  65536,
                                   98304, 131072, 196608, 262144, 393216, 524288, 786432, 1048576};
static_assert(std::size(kSizeClasses) == 24);
}  // namespace

buffer_pool &buffer_pool::instance() {
  static buffer_pool pool;
  return pool;
}

size_t buffer_pool::block_size_for(size_t m) {
  // The table ascends, so the first fit is the smallest: 600 gives 1024, while 1048577 fits none
  // and comes back unchanged.
  for (size_t c : kSizeClasses)
    if (c >= m)
      return c;
  return m;
}

void *buffer_pool::alloc(size_t size) {
  if (size == 0 || size > kMaxBlock)
    return nullptr;
  void *p = std::malloc(size);
  if (p == nullptr) {
    std::fprintf(stderr, "wz_p2p_v1::buffer_pool: out of memory for %zu bytes\n", size);
    std::abort();
  }
  return p;
}

void buffer_pool::free(void *block) { std::free(block); }

}  // namespace wz_p2p_v1
