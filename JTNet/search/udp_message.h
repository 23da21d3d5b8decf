// Plain private-protocol messages as the UDP search and modify send and receive them:
// a 16-byte head, an optional extension, the body.
#pragma once

#include "MsgHeadWrap.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wznet {

using udp_msg_head = MsgHeadWrap;

constexpr size_t kUdpMsgHeadSize = kMsgHeadSize;
// Largest datagram the search and modify accept.
constexpr size_t kUdpMaxDatagram = 65536;

struct udp_msg {
    udp_msg_head head;
    const uint8_t* body = nullptr;  // points into the datagram
    size_t body_len = 0;            // bytes present, at most head.size
};

// Head followed by the body (no extension).
std::vector<uint8_t> build_udp_message(const udp_msg_head& head, const void* body, size_t body_len);

// Splits a datagram. Fails when the head or its extension is not complete; a body shorter than
// its size says is taken with the bytes present.
std::optional<udp_msg> parse_udp_message(const uint8_t* data, size_t len);

}  // namespace wznet
