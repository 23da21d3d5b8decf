// The 40-byte media frame head of the private protocol and the 12-byte head of a frame pack.
// Only the fields the transport needs are read here; the rest belongs to the frame's users.
#pragma once

#include "le_bytes.h"

#include <cstddef>
#include <cstdint>

namespace wznet {

constexpr size_t kFrameHeadSize = 40;
constexpr size_t kPackHeadSize = 12;
constexpr size_t kPackMaxPayload = 8192;
constexpr size_t kPackBufSize = 8460;

// Frame number at offset 8, payload length (FrameSize) at offset 12.
inline uint32_t jt_frame_no(const uint8_t* head) { return load_le32(head + 8); }
inline uint32_t jt_frame_size(const uint8_t* head) { return load_le32(head + 12); }

struct PackHead {
  uint8_t flags = 1;
  uint8_t pack_type = 0;
  uint16_t pack_num = 0;
  uint32_t frame_no = 0;
  uint16_t pack_no = 0;
  uint16_t pack_size = 0;

  size_t ext_len() const { return flags & 0xFCu; }
  void encode(uint8_t out[kPackHeadSize]) const {
    out[0] = flags;
    out[1] = pack_type;
    store_le16(out + 2, pack_num);
    store_le32(out + 4, frame_no);
    store_le16(out + 8, pack_no);
    store_le16(out + 10, pack_size);
  }
  static PackHead decode(const uint8_t in[kPackHeadSize]) {
    PackHead h;
    h.flags = in[0];
    h.pack_type = in[1];
    h.pack_num = load_le16(in + 2);
    h.frame_no = load_le32(in + 4);
    h.pack_no = load_le16(in + 8);
    h.pack_size = load_le16(in + 10);
    return h;
  }
};

// One received pack: head, extension and payload.
struct PackBuf {
  PackHead head;
  uint8_t data[kPackBufSize] = {};
  const uint8_t* payload() const { return data + kPackHeadSize + head.ext_len(); }
};
static_assert(kPackHeadSize + 252 + kPackMaxPayload <= kPackBufSize, "a pack fits its buffer");

// A pack of type 0 must lie inside its frame; other types pass.
inline bool pack_is_valid(const PackHead& h) {
  return h.pack_type != 0 || (h.pack_no < h.pack_num && h.pack_size <= kPackMaxPayload);
}

}  // namespace wznet
