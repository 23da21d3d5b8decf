#pragma once
// The messages of the relay connection: a 5-byte head (type, u32 little-endian payload length)
// and a payload, on a plain TCP stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wz_p2p_v1 {

namespace turn_type {
inline constexpr uint8_t data = 1;
inline constexpr uint8_t end_req = 11;
inline constexpr uint8_t end_ack = 13;
inline constexpr uint8_t heartbeat = 100;
inline constexpr uint8_t verify_req = 101;
inline constexpr uint8_t verify_ack = 102;
inline constexpr uint8_t protocol = 103;
}  // namespace turn_type

namespace turn_msg {

using bytes = std::vector<uint8_t>;
inline constexpr size_t kHeadSize = 5;
inline constexpr uint64_t kMaxMessage = 16777216;
inline constexpr size_t kVerifyPayload = 23;

struct verify_values {
  uint32_t work_heartbeat_timeout = 0;
  uint32_t create_time = 0;
  uint64_t random = 0;
  uint32_t free_heartbeat_timeout = 0;
};

// The verify request. Its length field is the 23 payload bytes actually sent, not 23 plus the
// length of an id that is never written.
bytes verify_request(const verify_values &v);
bool read_verify_request(const uint8_t *p, size_t len, verify_values &out);
bytes heartbeat();
bytes verify_ack(uint16_t device_protocols);
bytes end_ack();
bytes data(const uint8_t *p, size_t n);
// Device protocol flags of a verify answer; a payload below 2 bytes counts as 0.
uint16_t read_verify_ack(const uint8_t *msg, size_t len);

// Splits a TCP byte stream into messages.
enum class frame { complete, need_more, too_big };
// On complete, `total` is the head plus payload size of the message at p.
frame next_frame(const uint8_t *p, size_t len, size_t &total);

}  // namespace turn_msg
}  // namespace wz_p2p_v1
