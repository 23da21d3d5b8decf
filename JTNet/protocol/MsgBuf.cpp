/*
 * Resets a message buffer and gives big bodies their heap block.
 */
#include "MsgBuf.h"

#include <cstring>
#include <new>

namespace wznet {

void MsgBuf::clear() {
  head = MsgHeadWrap{};
  std::memset(inline_area.data(), 0, used);
  used = 0;
  heap.reset();
  heap_size = 0;
}

bool MsgBuf::attach_heap(size_t n) {
  // The old block goes first, so after a refusal body() points into the inline area.
  heap.reset();
  heap_size = 0;
  if (n == 0 || n > kMsgMaxBody) return false;
  heap.reset(new (std::nothrow) uint8_t[n]);
  if (!heap) return false;
  std::memset(heap.get(), 0, n);
  heap_size = n;
  return true;
}

}  // namespace wznet
