/*
 * Unwraps framed channel messages for one application connection and frames the control messages
 * that go the other way. init_util stores the connection and ids the other calls rely on; without
 * a connection, or after clear(), input_frame returns -1 and steal_first_cached_msg gives an empty
 * queue. The control builders share message(), which writes the same head that input_frame reads.
 */
#include "v1/common/session_p2p_util.h"

#include <json/json.h>

#include <algorithm>

#include "v1/common/json_read.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

net_info net_info::decode(const uint8_t *p) {
  net_info n;
  n.type = p[0];
  // Bytes 2C 01 00 00 give 44 + 256 = 300. Widening before the shift keeps a high top byte from
  // overflowing int.
  n.length = uint32_t{p[1]} | (uint32_t{p[2]} << 8) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 24);
  return n;
}

void net_info::encode(uint8_t *p, uint8_t type, uint32_t length) {
  p[0] = type;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(length >> (8 * i));
}

int session_p2p_util::init_util(const task_info &task, const std::string &name, const char *uuid) {
  name_ = name;
  local_client_ = task.net;
  net_ = task.net_raw;
  conn_id_ = task.conn_id;
  if (uuid != nullptr)
    uuid_ = uuid;
  return 0;
}

int session_p2p_util::input_frame(const uint8_t *msg, size_t len) {
  if (!local_client_ || msg == nullptr || len < net_info::kHeadSize)
    return -1;
  const net_info head = net_info::decode(msg);
  // The payload must lie whole inside what was received.
  if (head.length == 0 || head.length > len - net_info::kHeadSize)
    return -1;
  buffer b;
  if (b.append(msg + net_info::kHeadSize, head.length) != 0)
    return -1;
  local_client_->send_in_loop(std::move(b));
  return 0;
}

bool session_p2p_util::payload_fits(uint32_t length) const {
  // This is 16777211, and the test is strict, so 16777210 is the largest length accepted. A
  // smaller application window lowers it.
  constexpr uint64_t kFramingLimit = (uint64_t{1} << 24) - net_info::kHeadSize;
  const uint64_t limit = local_client_ ? std::min<uint64_t>(local_client_->window(), kFramingLimit) : kFramingLimit;
  return length < limit;
}

buffer_queue session_p2p_util::steal_first_cached_msg(std::string &head) {
  if (!local_client_) {
    P2P_LOG(tag::net, err, "[{}] <steal_first_cached_msg>, but_local_client_is_null", name_);
    return {};
  }
  return local_client_->steal_first_cached_msg(head);
}

buffer session_p2p_util::message(uint8_t type, const std::string &payload) {
  buffer b;
  // Head and payload are reserved together; if that fails, the buffer is returned empty.
  if (b.ensure_writable_bytes(net_info::kHeadSize + payload.size()) != 0)
    return b;
  net_info::encode(b.begin_write(), type, static_cast<uint32_t>(payload.size()));
  b.update_write_index(net_info::kHeadSize);
  (void)b.append(payload.data(), payload.size());
  return b;
}

buffer session_p2p_util::build_protocol(uint16_t protocol, bool turn) {
  // Low byte first: 0x0102 is sent as 02 01.
  const std::string payload{static_cast<char>(protocol & 0xFF), static_cast<char>(protocol >> 8)};
  return message(turn ? net_type::turn_protocol : net_type::stun_protocol, payload);
}

buffer session_p2p_util::build_turn_end_req(uint32_t conv, const std::string &uuid) {
  Json::Value v(Json::objectValue);
  v["uuid"] = uuid;
  v["conv"] = Json::UInt(conv);
  return message(net_type::turn_end_req, json::write_styled(v));
}

buffer session_p2p_util::build_stun_change_req() const {
  Json::Value v(Json::objectValue);
  v["uuid"] = uuid_;
  return message(net_type::stun_change_req, json::write_styled(v));
}

}  // namespace wz_p2p_v1
