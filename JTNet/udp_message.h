// Plain private-protocol messages as the UDP search and modify send and receive them:
// a 16-byte head, an optional extension, the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wznet {

struct udp_msg_head {
    uint8_t flags = 0;   // bits 2..7 extension length, bits 0..1 protection
    uint16_t ack = 0;
    uint16_t main = 0;
    uint16_t sub = 0;
    uint32_t size = 0;   // body length
    uint32_t seq = 0;
};

constexpr size_t kUdpMsgHeadSize = 16;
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
