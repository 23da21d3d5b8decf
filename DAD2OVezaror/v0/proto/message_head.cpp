/*
 * Appends v0 frames to strings and reads them back, from byte streams and from single datagrams.
 * The stream readers hand each complete frame to a callback and report how far they got, so the
 * caller must present the unread tail again with more bytes behind it. Datagrams pass through
 * check_messageh_head, whose view points into the caller's memory, and the reply readers parse
 * that view. Of the readers, only iot_unpacker keeps state between calls.
 */
#include "message_head.h"

#include <iot.pb.h>

#include <algorithm>
#include <new>

namespace wz_p2p {

namespace {

uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads back what request_index_entry writes. A short entry cannot be told from index 0.
uint32_t first_four(const std::string& entry) {
  if (entry.size() < 4) return 0;
  return load_le32(reinterpret_cast<const uint8_t*>(entry.data()));
}

// The shape shared by STUN and device replies: `length` 0 means no header and the whole rest is
// the body; otherwise the body is exactly `body_length` octets behind the header.
template <class Header, class Body>
int read_header_and_body(const datagram_view& d, Header* header, Body* body) {
  const uint8_t* b = d.rest;
  size_t n = d.rest_len;
  if (d.first_len != 0) {
    if (!header->ParseFromArray(d.first, static_cast<int>(d.first_len)))
      return jt_p2p_proto_parse_fail;
    // Only a body that runs past the datagram is refused. With body_length 20 and 50 octets left,
    // 20 are parsed and the other 30 are ignored, so zero padding behind a body does no harm.
    if (header->body_length() > d.rest_len) return jt_p2p_frame_head_size_incorrect;
    n = header->body_length();
  }
  if (!body->ParseFromArray(b, static_cast<int>(n))) return jt_p2p_proto_parse_fail;
  return jt_p2p_success;
}

}  // namespace

void message_head::encode(uint8_t* out) const {
  out[0] = tag;
  out[1] = static_cast<uint8_t>(length & 0xFF);
  out[2] = static_cast<uint8_t>(length >> 8);
}

message_head message_head::decode(const uint8_t* in) {
  message_head h;
  h.tag = in[0];
  h.length = load_le16(in + 1);
  return h;
}

int packer_msg(std::string& buf, uint8_t tag, const message* first, const message* second,
               size_t pad_to) {
  const size_t n = first ? first->ByteSizeLong() : 0;
  const size_t m = second ? second->ByteSizeLong() : 0;
  // The head cannot express a longer first message; refusing beats a truncated length.
  if (n > kMaxFirstMessage || m > INT32_MAX) return jt_p2p_proto_serialize_fail;
  const size_t frame = message_head::kSize + n + m;
  // pad_to measures this frame alone, not what buf already held: with 10 bytes present, a 53-byte
  // frame and pad_to 1400, buf ends at 1410 bytes.
  const size_t total = std::max(frame, pad_to);
  const size_t start = buf.size();
  try {
    buf.resize(start + total);
  } catch (const std::bad_alloc&) {
    return jt_p2p_alloc_error;
  } catch (const std::length_error&) {
    return jt_p2p_alloc_error;
  }
  auto* p = reinterpret_cast<uint8_t*>(&buf[start]);
  message_head{tag, static_cast<uint16_t>(n)}.encode(p);
  p += message_head::kSize;
  if ((first && !first->SerializeToArray(p, static_cast<int>(n))) ||
      (second && !second->SerializeToArray(p + n, static_cast<int>(m)))) {
    // Cuts off the half-written frame, so earlier frames in buf stay usable.
    buf.resize(start);
    return jt_p2p_proto_serialize_fail;
  }
  // resize() zero-fills, so the padding is already in place.
  return jt_p2p_success;
}

std::string request_index_entry(uint32_t index) {
  std::string e(4, '\0');
  for (int i = 0; i < 4; ++i) e[i] = static_cast<char>((index >> (8 * i)) & 0xFF);
  return e;
}

// Alternates between two states: with pending_ set it waits for a body, otherwise for a head and
// its header. A header is consumed as soon as it is complete. For a 20-byte header announcing a
// 100-byte body that has not arrived, consumed is 23 and the next call must start at the first
// body byte.
int iot_unpacker::unpack(const uint8_t* data, size_t size, size_t* consumed,
                         const dispatch_fn& dispatch) {
  size_t pos = 0;
  int rc = jt_p2p_success;
  for (;;) {
    const size_t left = size - pos;
    if (pending_.body_length != 0) {
      if (left < pending_.body_length) break;
      rc = dispatch(pending_, data + pos, pending_.body_length);
      // Leaves before pos and pending_ change, so a body whose dispatch failed is not counted as
      // consumed and stays pending.
      if (rc != jt_p2p_success) break;
      pos += pending_.body_length;
      pending_.reset();
      continue;
    }
    if (left < message_head::kSize) break;
    const message_head head = message_head::decode(data + pos);
    // The body size is known only from the header, so a frame without one cannot be delimited.
    if (head.length == 0) {
      rc = jt_p2p_frame_head_size_incorrect;
      break;
    }
    if (left < message_head::kSize + head.length) break;
    iot::header h;
    if (!h.ParseFromArray(data + pos + message_head::kSize, head.length)) {
      rc = jt_p2p_proto_parse_fail;
      break;
    }
    // Checked before the header is stored, so the caller never has to collect more than 16,777,215
    // bytes for one body.
    if (h.body_length() > kMaxIotBodyLength) {
      rc = jt_p2p_head_size_too_big;
      break;
    }
    wz_iot_header decoded;
    // The request index comes from the first via entry, while route_id reads the last one.
    decoded.request_index = h.via_size() > 0 ? first_four(h.via(0)) : 0;
    decoded.to = h.to();
    decoded.type = h.type();
    decoded.body_length = h.body_length();
    pos += message_head::kSize + head.length;
    if (decoded.body_length != 0) {
      pending_ = std::move(decoded);
      continue;
    }
    // pos already covers this frame, so it counts as consumed even when the dispatch returns an
    // error.
    rc = dispatch(decoded, nullptr, 0);
    if (rc != jt_p2p_success) break;
  }
  *consumed = pos;
  return rc;
}

int unpack_relay(const uint8_t* data, size_t size, size_t* consumed,
                 const turn_dispatch_fn& dispatch) {
  size_t pos = 0;
  int rc = jt_p2p_success;
  // The subtraction cannot wrap, because pos only moves past frames already found to lie within
  // size.
  while (size - pos >= message_head::kSize) {
    const message_head head = message_head::decode(data + pos);
    if (head.length == 0) {
      rc = jt_p2p_frame_head_size_incorrect;
      break;
    }
    // Completeness is tested before the tag, so a wrong frame type is reported only once its whole
    // frame has arrived.
    if (size - pos < message_head::kSize + head.length) break;
    client_turn::Turn2Client msg;
    if (head.tag != kFrameTurnDown ||
        !msg.ParseFromArray(data + pos + message_head::kSize, head.length)) {
      rc = jt_p2p_proto_parse_fail;
      break;
    }
    rc = dispatch(msg);
    // A message refused by the callback is left out of consumed, since pos moves only after a
    // successful dispatch.
    if (rc != jt_p2p_success) break;
    pos += message_head::kSize + head.length;
  }
  *consumed = pos;
  return rc;
}

int check_messageh_head(const uint8_t* data, size_t size, datagram_view* out) {
  if (size < message_head::kSize) return jt_p2p_udp_recv_error;
  const message_head head = message_head::decode(data);
  const size_t rest = size - message_head::kSize;
  // A 10-octet datagram leaves 7 behind the head: length 7 gives an empty rest, length 8 is
  // refused.
  if (head.length > rest) return jt_p2p_extend_size_error;
  out->tag = head.tag;
  out->first = data + message_head::kSize;
  out->first_len = head.length;
  out->rest = out->first + head.length;
  out->rest_len = rest - head.length;
  return jt_p2p_success;
}

int check_batch(const std::vector<std::string>& datagrams, std::vector<datagram_view>* out) {
  // Collected locally so that *out keeps its old content when a datagram fails. The views point
  // into the strings of datagrams, which must stay alive and unchanged while the views are used.
  std::vector<datagram_view> views(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const int rc = check_messageh_head(reinterpret_cast<const uint8_t*>(datagrams[i].data()),
                                       datagrams[i].size(), &views[i]);
    if (rc != jt_p2p_success) return rc;
  }
  *out = std::move(views);
  return jt_p2p_success;
}

uint32_t route_id(const google::protobuf::RepeatedPtrField<std::string>& via) {
  return via.empty() ? 0 : first_four(via.Get(via.size() - 1));
}

int read_stun_reply(const datagram_view& d, stun_reply* out) {
  client_stun::Header h;
  const int rc = read_header_and_body(d, &h, &out->body);
  // Without a header h stays empty and the route id becomes 0. On failure route_id is not touched,
  // but body may already have been changed by the parse.
  if (rc == jt_p2p_success) out->route_id = route_id(h.via());
  return rc;
}

int read_device_reply(const datagram_view& d, device_reply* out) {
  client_device::Header h;
  const int rc = read_header_and_body(d, &h, &out->body);
  if (rc == jt_p2p_success) {
    out->route_id = route_id(h.via());
    out->uuid = h.uuid();
  }
  return rc;
}

bool decode_stun_endpoint(const std::string& e, std::string* ip, uint16_t* port) {
  // The size test also keeps the fixed reads below in bounds. Port octets 0x90 0x1F give 0x1F90,
  // which is 8080.
  if (e.size() != 6) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(e.data());
  *ip = std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
        std::to_string(b[3]);
  *port = load_le16(b + 4);
  return true;
}

int choose_protocol(const google::protobuf::RepeatedPtrField<std::string>& offered,
                    const std::string& requested, std::string* chosen) {
  *chosen = "empty";
  bool any = false;
  auto has = [&](const std::string& name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  };
  // A list holding nothing but empty names counts as empty, not as a list without a match.
  for (const auto& p : offered) any = any || !p.empty();
  if (!any) return jt_p2p_protocol_empty;
  if (requested == "auto") {
    for (const char* p : {"https", "http", "media"}) {
      if (has(p)) {
        *chosen = p;
        return jt_p2p_success;
      }
    }
    return jt_p2p_protocol_not_find;
  }
  // An empty request is refused even when the list contains an empty name.
  if (requested.empty() || !has(requested)) return jt_p2p_protocol_not_find;
  *chosen = requested;
  return jt_p2p_success;
}

int pack_multicast(std::string& buf, const multicast_iot::MulticastIot& msg) {
  const size_t n = msg.ByteSizeLong();
  if (n > INT32_MAX) return jt_p2p_proto_serialize_fail;
  const size_t start = buf.size();
  try {
    buf.resize(start + 2 + n);
  } catch (const std::bad_alloc&) {
    return jt_p2p_alloc_error;
  } catch (const std::length_error&) {
    return jt_p2p_alloc_error;
  }
  auto* p = reinterpret_cast<uint8_t*>(&buf[start]);
  // On the wire the magic is 0x22, then 0xBB. No length follows, so the end of the datagram ends
  // the message.
  p[0] = kMulticastMagic & 0xFF;
  p[1] = kMulticastMagic >> 8;
  if (!msg.SerializeToArray(p + 2, static_cast<int>(n))) {
    buf.resize(start);
    return jt_p2p_proto_serialize_fail;
  }
  return jt_p2p_success;
}

bool unpack_multicast(const uint8_t* data, size_t size, bool from_ipv4,
                      multicast_iot::MulticastIot* out) {
  // The size test stands before the two-byte load, which would otherwise read past a shorter
  // datagram. It also refuses a bare magic.
  if (!from_ipv4 || size <= 2 || load_le16(data) != kMulticastMagic) return false;
  return out->ParseFromArray(data + 2, static_cast<int>(size - 2));
}

}  // namespace wz_p2p
