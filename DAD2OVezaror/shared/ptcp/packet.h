// Ready datagram buffers handed over whole ("0cp" mode): the outer head room, the 24-byte head and
// the payload in one buffer, with the datagram's length.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace wz_ptcp {

using packet_t = std::pair<std::vector<uint8_t>, uint16_t>;
using packet_ptr = std::shared_ptr<packet_t>;
using packet_batch = std::vector<packet_ptr>;

}  // namespace wz_ptcp
