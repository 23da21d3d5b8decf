#pragma once
// The v0 frame: a three-byte head (frame type, little-endian u16 length of the first message),
// the first message, then the rest of the frame. Writers and readers of every v0 link.

#include <client_device.pb.h>
#include <client_stun.pb.h>
#include <client_turn.pb.h>
#include <multicast_iot.pb.h>

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jt_p2p_error_code.h"

namespace wz_p2p {

enum frame_type : uint8_t {
  kFrameProtocol = 0,    // client to device, opens a pseudo-TCP channel
  kFrameIot = 1,         // IoT server connection, both ways
  kFrameTurnUp = 5,      // client to relay server
  kFrameTurnDown = 6,    // relay server to client
  kFrameStunUp = 9,      // client to STUN server
  kFrameStunDown = 10,   // STUN server to client
  kFrameDeviceUp = 13,   // client to device
  kFramePtcpUp = 14,     // client to device, pseudo-TCP segment
  kFrameDeviceDown = 15, // device to client
  kFramePtcpDown = 16,   // device to client, pseudo-TCP segment
};

struct message_head {
  static constexpr size_t kSize = 3;
  uint8_t tag = 0;
  uint16_t length = 0;

  void encode(uint8_t* out) const;
  static message_head decode(const uint8_t* in);
};

constexpr uint32_t kMaxIotBodyLength = 0xFFFFFF;
constexpr size_t kMaxFirstMessage = 0xFFFF;
constexpr uint16_t kMulticastMagic = 0xBB22;
constexpr size_t kDefaultPacketSize = 1400;

using message = google::protobuf::MessageLite;

// Appends one frame: head, `first` (may be null: length 0) and `second` (may be null), then zero
// octets until the whole frame is `pad_to` long when it is shorter. Nothing is appended on failure.
[[nodiscard]] int packer_msg(std::string& buf, uint8_t tag, const message* first,
                             const message* second = nullptr, size_t pad_to = 0);

// Frames whose first message is a header carrying the size of the body behind it
// (iot.header, client_stun.Header, client_device.Header): sets body_length, then writes.
template <class Header>
[[nodiscard]] int packer_msg(std::string& buf, uint8_t tag, Header& header, const message& body,
                             size_t pad_to = 0) {
  const size_t n = body.ByteSizeLong();
  if (n > kMaxIotBodyLength) return jt_p2p_proto_serialize_fail;
  header.set_body_length(static_cast<uint32_t>(n));
  return packer_msg(buf, tag, &header, &body, pad_to);
}

// The single `via` entry of a request that waits for an answer.
std::string request_index_entry(uint32_t index);

// ---- IoT server connection ------------------------------------------------------------------

struct wz_iot_header {
  uint32_t request_index = 0;
  std::string to;
  uint32_t type = 0;
  uint32_t body_length = 0;
  void reset() { *this = wz_iot_header{}; }
};

// Reads IoT frames off the received stream. Keeps the decoded header while its body is awaited,
// never the header bytes; the caller drops `consumed` bytes after each call.
class iot_unpacker {
 public:
  // body is null and size 0 for a header-only frame. A nonzero result stops reading.
  using dispatch_fn = std::function<int(const wz_iot_header&, const uint8_t* body, size_t size)>;

  [[nodiscard]] int unpack(const uint8_t* data, size_t size, size_t* consumed,
                           const dispatch_fn& dispatch);
  bool body_pending() const { return pending_.body_length != 0; }

 private:
  wz_iot_header pending_;
};

// ---- Relay connection before pairing ----------------------------------------------------------

using turn_dispatch_fn = std::function<int(client_turn::Turn2Client&)>;

// Reads every complete frame; only frame type 6 is accepted (anything else is a protocol error
// and ends the connection with jt_p2p_proto_parse_fail).
[[nodiscard]] int unpack_relay(const uint8_t* data, size_t size, size_t* consumed,
                               const turn_dispatch_fn& dispatch);

// ---- Datagrams of the punch socket ------------------------------------------------------------

struct datagram_view {
  uint8_t tag = 0;
  const uint8_t* first = nullptr;  // first message, `first_len` octets
  size_t first_len = 0;
  const uint8_t* rest = nullptr;   // what follows the first message
  size_t rest_len = 0;
};

// jt_p2p_udp_recv_error below 3 octets, jt_p2p_extend_size_error when `length` overruns.
[[nodiscard]] int check_messageh_head(const uint8_t* data, size_t size, datagram_view* out);

// Scans a whole batch first: one bad datagram fails it before any is handed on.
[[nodiscard]] int check_batch(const std::vector<std::string>& datagrams,
                              std::vector<datagram_view>* out);

// Route id: the first four octets of the last `via` entry, little-endian; 0 without entries.
// An entry shorter than four octets gives 0.
uint32_t route_id(const google::protobuf::RepeatedPtrField<std::string>& via);

struct stun_reply {
  uint32_t route_id = 0;
  client_stun::Stun2Client body;
};
// Frame type 10: optional header, then exactly `body_length` octets of body.
[[nodiscard]] int read_stun_reply(const datagram_view& d, stun_reply* out);

struct device_reply {
  uint32_t route_id = 0;
  std::string uuid;
  client_device::Device2Client body;
};
// Frame type 15, same shape as the STUN reply; the header also carries the punch uuid.
[[nodiscard]] int read_device_reply(const datagram_view& d, device_reply* out);

// A STUN candidate endpoint: four address octets in network order, port little-endian.
// Entries that are not six octets long are refused.
[[nodiscard]] bool decode_stun_endpoint(const std::string& e, std::string* ip, uint16_t* port);

// Picks the protocol from a SynAck's list ("auto": https, then http, then media; otherwise the
// requested name verbatim). jt_p2p_protocol_empty / jt_p2p_protocol_not_find; *chosen "empty".
[[nodiscard]] int choose_protocol(const google::protobuf::RepeatedPtrField<std::string>& offered,
                                  const std::string& requested, std::string* chosen);

// ---- LAN discovery ----------------------------------------------------------------------------

[[nodiscard]] int pack_multicast(std::string& buf, const multicast_iot::MulticastIot& msg);
// False for anything that is not a magic-prefixed datagram from an IPv4 sender with a message.
[[nodiscard]] bool unpack_multicast(const uint8_t* data, size_t size, bool from_ipv4,
                                    multicast_iot::MulticastIot* out);

}  // namespace wz_p2p
