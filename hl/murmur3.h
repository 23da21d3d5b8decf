// MurmurHash3, the 32-bit x86 variant (Austin Appleby's public-domain algorithm): blocks read
// little-endian whatever the host, so a hash is the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hl {

inline uint32_t murmur3_x86_32(const void* data, size_t len, uint32_t seed)
{
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t blocks = len / 4;
    constexpr uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    uint32_t h = seed;
    for (size_t i = 0; i < blocks; ++i) {
        const uint8_t* b = p + 4 * i;
        uint32_t k = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = p + 4 * blocks;
    uint32_t k = 0;
    switch (len & 3) {
    case 3: k ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

}  // namespace hl
