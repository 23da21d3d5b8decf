/*
 * Numbers router calls and turns one into a single contiguous frame. The JSON head is written as
 * text first, because its length has to stand in the fixed 8-byte head that precedes it.
 */
#include "v1/common/call_param.h"

#include <json/json.h>

#include "v1/common/json_read.h"

namespace wz_p2p_v1 {

namespace {
std::atomic<uint32_t> global_seq{1};
}

uint32_t next_global_seq() { return global_seq.fetch_add(1); }

void net_head::encode(uint8_t *out) const {
  out[0] = static_cast<uint8_t>(reserved);
  out[1] = static_cast<uint8_t>(reserved >> 8);
  out[2] = static_cast<uint8_t>(json_len);
  out[3] = static_cast<uint8_t>(json_len >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(body_len >> (8 * i));
}

net_head net_head::decode(const uint8_t *in) {
  net_head h;
  h.reserved = static_cast<uint16_t>(in[0] | (in[1] << 8));
  h.json_len = static_cast<uint16_t>(in[2] | (in[3] << 8));
  // Widened to unsigned before shifting: as an int, a top byte of 0x80 or more would reach the
  // sign bit.
  h.body_len = uint32_t{in[4]} | (uint32_t{in[5]} << 8) | (uint32_t{in[6]} << 16) | (uint32_t{in[7]} << 24);
  return h;
}

buffer call_param::init_buffer() const {
  buffer b;
  b.log_text = "seq_" + std::to_string(seq);
  Json::Value head(Json::objectValue);
  head["act"] = act;
  head["msg"] = msg;
  if (seq != 0) {
    Json::Value via(Json::arrayValue);
    via.append(Json::UInt(seq));
    head["via"] = via;
  }
  if (!did.empty())
    head["did"] = did;
  const std::string text = json::write_styled(head);
  // Lengths the head's fields cannot carry would frame garbage the router refuses: frame nothing.
  if (text.size() > 0xFFFF || net_head::kSize + text.size() + body.size() > net_head::kMaxFrame)
    return b;
  // Room for the whole frame is reserved at once, so the two appends below need no further block.
  if (b.ensure_writable_bytes(net_head::kSize + text.size() + body.size()) != 0)
    return b;
  net_head h;
  h.json_len = static_cast<uint16_t>(text.size());
  h.body_len = static_cast<uint32_t>(body.size());
  h.encode(b.begin_write());
  // encode wrote straight into the block, so the index is moved by hand; otherwise the JSON would
  // overwrite the head.
  b.update_write_index(net_head::kSize);
  (void)b.append(text.data(), text.size());
  (void)b.append(body.data(), body.size());
  return b;
}

}  // namespace wz_p2p_v1
