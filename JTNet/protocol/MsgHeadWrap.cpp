#include "MsgHeadWrap.h"

#include "le_bytes.h"

namespace wznet {

void MsgHeadWrap::encode(uint8_t out[kMsgHeadSize]) const {
  out[0] = flags;
  out[1] = reserved;
  store_le16(out + 2, ack);
  store_le16(out + 4, main);
  store_le16(out + 6, sub);
  store_le32(out + 8, size);
  store_le32(out + 12, seq);
}

MsgHeadWrap MsgHeadWrap::decode(const uint8_t in[kMsgHeadSize]) {
  MsgHeadWrap h;
  h.flags = in[0];
  h.reserved = in[1];
  h.ack = load_le16(in + 2);
  h.main = load_le16(in + 4);
  h.sub = load_le16(in + 6);
  h.size = load_le32(in + 8);
  h.seq = load_le32(in + 12);
  return h;
}

}  // namespace wznet

// The scramble is a bit permutation: every full group of three bytes is rotated left by 7 bits
// as one 24-bit word (so each output byte takes bits of its neighbours), a tail of two bytes by
// 3 bits as a 16-bit word, a tail of one byte by 3 bits.
namespace {

uint32_t rotl(uint32_t v, unsigned r, unsigned width) {
  const uint32_t mask = (width == 32) ? 0xFFFFFFFFu : ((1u << width) - 1);
  return ((v << r) | (v >> (width - r))) & mask;
}

void permute(uint8_t* p, size_t n, bool forward) {
  if (!p || n == 0) return;
  const size_t groups = n / 3;
  const size_t tail = n % 3;
  if (tail == 2) {
    uint8_t* t = p + groups * 3;
    uint32_t v = t[0] | (static_cast<uint32_t>(t[1]) << 8);
    v = rotl(v, forward ? 3 : 13, 16);
    t[0] = static_cast<uint8_t>(v);
    t[1] = static_cast<uint8_t>(v >> 8);
  } else if (tail == 1) {
    uint8_t* t = p + groups * 3;
    *t = static_cast<uint8_t>(rotl(*t, forward ? 3 : 5, 8));
  }
  for (size_t g = groups; g-- > 0;) {
    uint8_t* q = p + g * 3;
    uint32_t v = q[0] | (static_cast<uint32_t>(q[1]) << 8) | (static_cast<uint32_t>(q[2]) << 16);
    v = rotl(v, forward ? 7 : 17, 24);
    q[0] = static_cast<uint8_t>(v);
    q[1] = static_cast<uint8_t>(v >> 8);
    q[2] = static_cast<uint8_t>(v >> 16);
  }
}

}  // namespace

void msg_head_encode(uint8_t* p, size_t n) { permute(p, n, true); }
void msg_head_decode(uint8_t* p, size_t n) { permute(p, n, false); }
