// Sends a UDP datagram from a chosen local IPv4 address (one of the device addresses) through a
// socket bound to the wildcard address, so that one socket answers for every device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devsim {

// Destination and source in host byte order. Returns false (errno set) when the send fails.
bool sendFromV4(int fd, const void* data, size_t n, uint32_t srcHost, uint32_t dstHost,
                uint16_t dstPort);

}  // namespace devsim
