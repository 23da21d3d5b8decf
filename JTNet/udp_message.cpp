/*
 * Converts between a message head with its body and the bytes of a datagram, field by field in
 * little-endian order, so neither struct padding nor the machine's byte order reaches the wire.
 */
#include "udp_message.h"

#include "le_bytes.h"

#include <algorithm>
#include <cstring>

namespace wznet {

std::vector<uint8_t> build_udp_message(const udp_msg_head& head, const void* body, size_t body_len)
{
    std::vector<uint8_t> out(kUdpMsgHeadSize + body_len);
    uint8_t* p = out.data();
    p[0] = head.flags;
    p[1] = 0;
    store_le16(p + 2, head.ack);
    store_le16(p + 4, head.main);
    store_le16(p + 6, head.sub);
    // Taken from the head as given, not from body_len; the caller has to make the two agree.
    store_le32(p + 8, head.size);
    store_le32(p + 12, head.seq);
    if (body_len)
        std::memcpy(p + kUdpMsgHeadSize, body, body_len);
    return out;
}

std::optional<udp_msg> parse_udp_message(const uint8_t* data, size_t len)
{
    if (!data || len < kUdpMsgHeadSize)
        return std::nullopt;
    udp_msg msg;
    msg.head.flags = data[0];
    msg.head.ack = load_le16(data + 2);
    msg.head.main = load_le16(data + 4);
    msg.head.sub = load_le16(data + 6);
    msg.head.size = load_le32(data + 8);
    msg.head.seq = load_le32(data + 12);
    // Masking without a shift gives the length in bytes, a multiple of 4 up to 252. Flags of 0x0D
    // give 12, so the body starts at byte 28.
    const size_t ext = msg.head.flags & 0xFCu;
    if (len < kUdpMsgHeadSize + ext)
        return std::nullopt;
    const size_t present = len - kUdpMsgHeadSize - ext;
    msg.body = data + kUdpMsgHeadSize + ext;
    msg.body_len = std::min<size_t>(present, msg.head.size);
    return msg;
}

}  // namespace wznet
