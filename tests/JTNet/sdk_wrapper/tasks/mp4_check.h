// Reads a downloaded MP4 back with ffprobe and compares its video packets with the frames the
// device sent, byte for byte (MD5), start codes turned into the sample's 4-byte lengths.
#pragma once

#include "test_media.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace task_test {

// A frame's payload as an MP4 sample holds it: each NAL unit behind a 4-byte length instead of its
// 3- or 4-byte start code.
inline std::vector<uint8_t> as_sample(const std::vector<uint8_t>& frame)
{
    const std::vector<uint8_t> p(frame.begin() + 40, frame.end());
    std::vector<size_t> starts;  // first byte of each NAL unit
    for (size_t i = 0; i + 3 <= p.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<uint8_t> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : p.size();
        if (k + 1 < starts.size() && end > starts[k] && p[end - 1] == 0)
            --end;  // the first zero of a 4-byte start code
        const uint32_t len = static_cast<uint32_t>(end - starts[k]);
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<uint8_t>(len >> (24 - 8 * b)));
        out.insert(out.end(), p.begin() + static_cast<long>(starts[k]), p.begin() + static_cast<long>(end));
    }
    return out;
}

// "" when the file's video packets are the frames, in order; else where they part.
inline std::string packets_differ(const std::string& file, const std::vector<std::vector<uint8_t>>& frames)
{
    auto kv = rectest::ffprobe_flat("-select_streams v -show_packets -show_data_hash MD5", file);
    size_t n = 0;
    while (kv.count("packets.packet." + std::to_string(n) + ".size"))
        ++n;
    const std::string counts =
        "ffprobe reads " + std::to_string(n) + " packets, devsim sent " + std::to_string(frames.size());
    for (size_t i = 0; i < std::min(n, frames.size()); ++i) {
        const auto sample = as_sample(frames[i]);
        const std::string k = "packets.packet." + std::to_string(i) + ".";
        if (kv[k + "data_hash"] != "MD5:" + rectest::md5_hex(sample.data(), sample.size()))
            return "packet " + std::to_string(i) + " differs: size " + kv[k + "size"] + " against " +
                   std::to_string(sample.size()) + "; " + counts;
        if ((kv[k + "flags"].find('K') != std::string::npos) != (frames[i][4] == 'I'))
            return "packet " + std::to_string(i) + " has another key flag; " + counts;
    }
    return n == frames.size() ? "" : counts;
}

}  // namespace task_test
