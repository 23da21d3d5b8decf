/*
 * Joins a head and body into one datagram and splits a received one without copying its body, so
 * the receive buffer must outlive the parsed message.
 */
#include "udp_message.h"

#include <algorithm>
#include <cstring>

namespace wznet {

std::vector<uint8_t> build_udp_message(const udp_msg_head& head, const void* body, size_t body_len)
{
    std::vector<uint8_t> out(kUdpMsgHeadSize + body_len);
    udp_msg_head plain = head;
    plain.reserved = 0;
    plain.encode(out.data());
    if (body_len)
        std::memcpy(out.data() + kUdpMsgHeadSize, body, body_len);
    return out;
}

std::optional<udp_msg> parse_udp_message(const uint8_t* data, size_t len)
{
    if (!data || len < kUdpMsgHeadSize)
        return std::nullopt;
    udp_msg msg;
    msg.head = udp_msg_head::decode(data);
    const size_t ext = msg.head.ext_len();
    // Checked before the subtraction, which would otherwise wrap. With no extension, 20 bytes
    // claiming a 744-byte body yield body_len 4.
    if (len < kUdpMsgHeadSize + ext)
        return std::nullopt;
    const size_t present = len - kUdpMsgHeadSize - ext;
    msg.body = data + kUdpMsgHeadSize + ext;
    msg.body_len = std::min<size_t>(present, msg.head.size);
    return msg;
}

}  // namespace wznet
