// The 16-byte head of every private-protocol message, and the keyless head scramble.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg_seq.h"
#include "msg_types.h"

namespace wznet {

constexpr size_t kMsgHeadSize = 16;

// Protection bits in the low two bits of `flags`.
constexpr uint8_t kProtScrambled = 2;

struct MsgHeadWrap {
  uint8_t flags = 0;
  uint8_t reserved = 0;
  uint16_t ack = 0;
  uint16_t main = 0;
  uint16_t sub = 0;
  uint32_t size = 0;
  uint32_t seq = 0;

  size_t ext_len() const { return flags & 0xFCu; }
  uint8_t prot_bits() const { return flags & 0x03u; }

  void encode(uint8_t out[kMsgHeadSize]) const;
  static MsgHeadWrap decode(const uint8_t in[kMsgHeadSize]);
};

}  // namespace wznet

// The scramble of scrambled mode and its inverse: in place, length preserved; no-op on null or 0.
void msg_head_encode(uint8_t* p, size_t n);
void msg_head_decode(uint8_t* p, size_t n);
