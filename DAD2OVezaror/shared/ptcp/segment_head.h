// The 24-byte pseudo-TCP segment head, every multi-byte field big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wz_ptcp {

constexpr uint32_t HEADER_SIZE = 24;
constexpr uint32_t MAX_PACKET = 65535;

constexpr uint8_t FLAG_CTRL = 0x02;
constexpr uint8_t FLAG_RESET = 0x04;
constexpr uint8_t FLAG_RETRANS = 0x40;

struct segment_head {
  uint32_t conv = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0;
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
};

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Writes the head into out[0..24); byte 12 is reserved and always 0.
inline void encode_head(const segment_head& h, uint8_t* out) {
  put_be32(out, h.conv);
  put_be32(out + 4, h.seq);
  put_be32(out + 8, h.ack);
  out[12] = 0;
  out[13] = h.flags;
  put_be16(out + 14, h.wnd);
  put_be32(out + 16, h.tsval);
  put_be32(out + 20, h.tsecr);
}

// False when fewer than 24 bytes are present; byte 12 is ignored.
[[nodiscard]] inline bool decode_head(const uint8_t* in, size_t len, segment_head& h) {
  if (in == nullptr || len < HEADER_SIZE) return false;
  h.conv = get_be32(in);
  h.seq = get_be32(in + 4);
  h.ack = get_be32(in + 8);
  h.flags = in[13];
  h.wnd = get_be16(in + 14);
  h.tsval = get_be32(in + 16);
  h.tsecr = get_be32(in + 20);
  return true;
}

// Sequence numbers and times compare on their 32-bit difference taken as signed.
inline int32_t diff32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline bool before32(uint32_t a, uint32_t b) { return diff32(a, b) < 0; }
inline bool after32(uint32_t a, uint32_t b) { return diff32(a, b) > 0; }

}  // namespace wz_ptcp
