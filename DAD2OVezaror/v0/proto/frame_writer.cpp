/*
 * Both writers go through one helper that measures the messages, reserves room for head and
 * payload, serializes in place and moves the write index last. An early return therefore leaves
 * the readable bytes as they were.
 */
#include "v0/proto/frame_writer.h"

#include "jt_p2p_error_code.h"
#include "v0/proto/message_head.h"

namespace wz_p2p {

namespace {

int write_frame(buffer& out, uint8_t type, const google::protobuf::MessageLite& first,
                const google::protobuf::MessageLite* second) {
  const size_t l1 = first.ByteSizeLong();
  const size_t l2 = second ? second->ByteSizeLong() : 0;
  if (l1 > kMaxFirstMessage || l2 > INT32_MAX) return jt_p2p_proto_serialize_fail;
  if (int r = out.ensure_writable(3 + l1 + l2); r != 0) return r;
  uint8_t* p = out.write_begin();
  // A first message of 300 bytes gives the head type, 0x2C, 0x01. The size of the second message
  // is not in the head.
  message_head{type, static_cast<uint16_t>(l1)}.encode(p);
  if (!first.SerializeToArray(p + 3, static_cast<int>(l1))) return jt_p2p_proto_serialize_fail;
  if (second && !second->SerializeToArray(p + 3 + l1, static_cast<int>(l2))) return jt_p2p_proto_serialize_fail;
  // Committed only once the whole frame is in place.
  return out.update_write_index(3 + l1 + l2) == 0 ? 0 : jt_p2p_alloc_error;
}

}  // namespace

int packer_msg(buffer& out, uint8_t type, const google::protobuf::MessageLite& first,
               const google::protobuf::MessageLite* second, bool heart_beat) {
  const int r = write_frame(out, type, first, second);
  // The mark changes only after a successful write, so a refused frame leaves the earlier mark in
  // place.
  if (r == 0) out.heart_beat_ = heart_beat;
  return r;
}

int packer_msg_protocol(buffer& out, const google::protobuf::MessageLite& msg) {
  return write_frame(out, kFrameProtocol, msg, nullptr);
}

}  // namespace wz_p2p
