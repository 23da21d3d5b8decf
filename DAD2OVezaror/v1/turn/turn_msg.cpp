/*
 * Builds and reads relay messages, each beginning with the head that start writes. The length
 * given to start must equal the bytes appended after it, because next_frame cuts the stream by
 * that field alone. The functions keep no state between calls.
 */
#include "v1/turn/turn_msg.h"

#include "v1/common/le_field.h"
#include "v1/common/session_p2p_util.h"

namespace wz_p2p_v1::turn_msg {
namespace {
bytes start(uint8_t type, size_t length) {
  bytes b(kHeadSize);
  net_info::encode(b.data(), type, static_cast<uint32_t>(length));
  return b;
}
}  // namespace

// The payload is 1 + 4 + 4 + 8 + 4 + 2 = 23 bytes, 28 with the head. A field added here must also
// change kVerifyPayload and the offsets in read_verify_request.
bytes verify_request(const verify_values &v) {
  bytes b = start(turn_type::verify_req, kVerifyPayload);
  b.push_back(67);
  le_field::put(b, v.work_heartbeat_timeout, 4);
  le_field::put(b, v.create_time, 4);
  le_field::put(b, v.random, 8);
  le_field::put(b, v.free_heartbeat_timeout, 4);
  le_field::put(b, 0, 2);
  return b;
}

bool read_verify_request(const uint8_t *p, size_t len, verify_values &out) {
  if (p == nullptr || len < kHeadSize + kVerifyPayload || p[0] != turn_type::verify_req || p[5] != 67)
    return false;
  out.work_heartbeat_timeout = static_cast<uint32_t>(le_field::get(p + 6, 4));
  out.create_time = static_cast<uint32_t>(le_field::get(p + 10, 4));
  out.random = le_field::get(p + 14, 8);
  out.free_heartbeat_timeout = static_cast<uint32_t>(le_field::get(p + 22, 4));
  return true;
}

bytes heartbeat() { return start(turn_type::heartbeat, 0); }
bytes end_ack() { return start(turn_type::end_ack, 0); }

bytes verify_ack(uint16_t device_protocols) {
  bytes b = start(turn_type::verify_ack, 2);
  le_field::put(b, device_protocols, 2);
  return b;
}

bytes data(const uint8_t *p, size_t n) {
  bytes b = start(turn_type::data, n);
  b.insert(b.end(), p, p + n);
  return b;
}

uint16_t read_verify_ack(const uint8_t *msg, size_t len) {
  if (msg == nullptr || len < kHeadSize)
    return 0;
  const net_info h = net_info::decode(msg);
  if (h.length < 2 || len < kHeadSize + 2)
    return 0;
  return static_cast<uint16_t>(le_field::get(msg + kHeadSize, 2));
}

frame next_frame(const uint8_t *p, size_t len, size_t &total) {
  if (p == nullptr || len < kHeadSize)
    return frame::need_more;
  // The sum needs 64 bits: a length of 0xFFFFFFFF plus 5 would wrap to 4 in 32 bits and pass as a
  // tiny message. The largest payload accepted is 16777210 bytes.
  const uint64_t t = uint64_t{net_info::decode(p).length} + kHeadSize;
  if (t >= kMaxMessage)
    return frame::too_big;
  if (len < t)
    return frame::need_more;
  total = static_cast<size_t>(t);
  return frame::complete;
}

}  // namespace wz_p2p_v1::turn_msg
