// Writers of the v0 frame into a wz_p2p::buffer: head (type, little-endian u16 size of the first
// message), the first message, an optional second one, and the heart-beat mark the client bases
// count. A first message over 65,535 bytes cannot be described by the head and is refused.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>

#include "v0/common/buffer.h"

namespace wz_p2p {

// 0, -5 (jt_p2p_alloc_error) or -14 (jt_p2p_proto_serialize_fail). On failure the buffer keeps
// exactly the readable bytes it had: no partial frame is left behind.
[[nodiscard]] int packer_msg(buffer& out, uint8_t type, const google::protobuf::MessageLite& first,
                             const google::protobuf::MessageLite* second, bool heart_beat);

// The type-0 frame that opens a pseudo-TCP channel: one message, the mark left as it is.
[[nodiscard]] int packer_msg_protocol(buffer& out, const google::protobuf::MessageLite& msg);

}  // namespace wz_p2p
