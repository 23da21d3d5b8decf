#pragma once
// One call to the IoT router and its frame: an 8-byte head (u16 0, u16 JSON-head length, u32 body
// length, little-endian), the JSON head, the body.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "v1/common/buffer.h"

namespace wz_p2p_v1 {

class client_base;
struct sess_callback_info;

struct net_head {
  static constexpr size_t kSize = 8;
  static constexpr uint32_t kMaxFrame = 0xFFFFFF;
  uint16_t reserved = 0;
  uint16_t json_len = 0;
  uint32_t body_len = 0;

  void encode(uint8_t *out) const;
  // Reads the head from at least kSize bytes.
  static net_head decode(const uint8_t *in);
  uint64_t frame_size() const { return kSize + uint64_t{json_len} + body_len; }
};

// The process-wide call sequence: the first number is 1; wraps modulo 2^32.
uint32_t next_global_seq();

struct call_param {
  uint32_t seq = 0;
  std::string act;
  std::string msg;
  std::string body;
  std::string did;
  uint64_t value64 = 0;
  std::function<void(const sess_callback_info &)> cb;
  std::weak_ptr<client_base> owner;
  uint32_t value32 = 0;

  // The frame of the call, labelled "seq_<seq>". A JSON head over 65535 bytes or a frame over
  // 16777215 bytes cannot be framed: the result is then an empty buffer.
  buffer init_buffer() const;
};

}  // namespace wz_p2p_v1
