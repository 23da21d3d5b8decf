// Receive buffer of one message: plain head, inline extension and body, heap block for big bodies.
#pragma once

#include "MsgHeadWrap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wznet {

constexpr size_t kMsgInlineSize = 102400;
constexpr size_t kMsgMaxBody = 16u * 1024u * 1024u;

struct MsgBuf {
  MsgHeadWrap head;
  std::array<uint8_t, kMsgInlineSize> inline_area{};
  std::unique_ptr<uint8_t[]> heap;
  size_t heap_size = 0;
  // Inline bytes from the start that may be non-zero: what received messages wrote there. Whoever
  // writes further into `inline_area` marks it, so clear() can leave the untouched rest alone.
  size_t used = 0;

  // Zeroes head and inline area and drops the heap block. Only the used bytes can be non-zero,
  // so only those are written: a small message does not pay for the whole inline area.
  void clear();
  void mark_used(size_t n) {
    if (n > used) used = n < kMsgInlineSize ? n : kMsgInlineSize;
  }
  // Attaches a zero-filled heap block of n bytes (freeing the old one); false when it cannot.
  [[nodiscard]] bool attach_heap(size_t n);

  uint8_t* ext() { return inline_area.data(); }
  const uint8_t* ext() const { return inline_area.data(); }
  uint8_t* body() { return heap ? heap.get() : inline_area.data() + head.ext_len(); }
  const uint8_t* body() const { return heap ? heap.get() : inline_area.data() + head.ext_len(); }
  // Room for the body where body() points.
  size_t body_capacity() const { return heap ? heap_size : kMsgInlineSize - head.ext_len(); }
};

}  // namespace wznet
