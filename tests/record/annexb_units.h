// How the MP4 writer stores a video payload, worked out byte by byte: the model the writer's
// word-at-a-time scan is checked against, and what the record reader gives back from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace rectest {

// The units of an Annex B payload as [begin, end) offsets: each runs from behind a start code
// (00 00 01) to the next one, less the zero byte of a 4-byte code, the last to the end of the
// payload; a trailing frame head (40 bytes from "WZFm") is searched for no code and rides on the
// last unit. Bytes before the first code belong to no unit; a unit without bytes is none.
inline std::vector<std::pair<size_t, size_t>> annexb_units(const uint8_t* d, size_t n)
{
    const size_t scanEnd = n >= 40 && std::memcmp(d + n - 40, "WZFm", 4) == 0 ? n - 40 : n;
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 <= scanEnd; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            codes.push_back(i);
            i += 2;
        }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t begin = codes[k] + 3;
        size_t end = n;
        if (k + 1 < codes.size()) {
            end = codes[k + 1];
            if (end > begin && d[end - 1] == 0)
                --end;
        }
        if (end > begin)
            units.emplace_back(begin, end);
    }
    return units;
}

// The sample the writer stores: each unit behind its 4-byte big-endian length.
inline std::vector<uint8_t> length_prefixed_sample(const uint8_t* d, size_t n)
{
    std::vector<uint8_t> out;
    for (const auto& [b, e] : annexb_units(d, n)) {
        const auto len = static_cast<uint32_t>(e - b);
        out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        out.insert(out.end(), d + b, d + e);
    }
    return out;
}

// The payload the record reader gives back for that sample: each unit behind 00 00 00 01.
inline std::vector<uint8_t> read_back_payload(const uint8_t* d, size_t n)
{
    std::vector<uint8_t> out;
    for (const auto& [b, e] : annexb_units(d, n)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), d + b, d + e);
    }
    return out;
}

}  // namespace rectest
