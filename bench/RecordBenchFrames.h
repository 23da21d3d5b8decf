// One GOP of media frames for the record benchmarks: a 1080p H.264 key frame with real parameter
// sets (so FFmpeg can take the stream), 24 P frames, and two G.711 audio frames per video frame.
#pragma once

#include "jt_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace benchframes {

// SPS and PPS of a real 1080p H.264 stream (made by ffmpeg), so FFmpeg can take the key frames.
inline std::vector<uint8_t> parameter_sets()
{
    std::vector<uint8_t> s, out;
    FILE* p = popen("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 1 "
                    "-c:v libx264 -f h264 - 2>/dev/null", "r");
    // Without a pipe the result is empty; it is also empty when ffmpeg yields no output, and key
    // frames then carry no parameter sets.
    if (p == nullptr)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        s.insert(s.end(), buf, buf + n);
    pclose(p);
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        // Looks for the three-byte start code 00 00 01; the four-byte form matches too, one
        // position later.
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        // The low five bits of the NAL header give the type: 7 is an SPS, 8 a PPS and 5 a slice of
        // a key frame.
        const uint8_t type = s[i + 3] & 0x1F;
        size_t end = i + 3;
        // Testing for the four-byte code as well keeps its leading zero out of the unit being
        // copied.
        while (end + 3 <= s.size() && !(s[end] == 0 && s[end + 1] == 0 && (s[end + 2] == 1 || (s[end + 2] == 0 && end + 3 < s.size() && s[end + 3] == 1))))
            ++end;
        if (type == 7 || type == 8) {
            const uint8_t code[4] = {0, 0, 0, 1};
            out.insert(out.end(), code, code + 4);
            out.insert(out.end(), s.begin() + i + 3, s.begin() + std::min(end, s.size()));
        }
        // The sets needed precede the first key-frame slice, so the rest of the stream can be
        // ignored.
        if (type == 5)
            break;
    }
    return out;
}

inline std::vector<std::vector<uint8_t>> make_gop()
{
    // Static, so ffmpeg runs only once per process.
    static const std::vector<uint8_t> ps = parameter_sets();
    std::vector<std::vector<uint8_t>> frames;
    uint32_t n = 0;
    auto frame = [&](uint8_t type, uint8_t codec, size_t len) {
        // Every frame is a 40-byte header followed by len payload bytes.
        std::vector<uint8_t> f(40 + len);
        std::memcpy(f.data(), "WZFm", 4);
        f[4] = type;
        f[5] = codec;
        wznet::store_le32(f.data() + 8, n++);
        wznet::store_le32(f.data() + 12, static_cast<uint32_t>(len));
        // Setting the top bit keeps filler bytes from being zero, so they cannot form a false
        // start code.
        for (size_t i = 40; i < f.size(); ++i)
            f[i] = static_cast<uint8_t>(i * 131 + n) | 0x80;
        if (type != 'A') {
            size_t at = 40;
            // The sets are written only if they and the five-byte slice start fit in the payload.
            if (type == 'I' && ps.size() + 5 < len) {
                std::memcpy(f.data() + 40, ps.data(), ps.size());
                at += ps.size();
            }
            // 0x65 carries NAL type 5, a key-frame slice, and 0x41 type 1, an ordinary slice.
            const uint8_t code[5] = {0, 0, 0, 1, static_cast<uint8_t>(type == 'I' ? 0x65 : 0x41)};
            std::memcpy(f.data() + at, code, 5);
        }
        // Header bytes from 32 on depend on the type: audio parameters here, picture size and
        // frame rate for video.
        if (type == 'A') {
            wznet::store_le32(f.data() + 32, 8000);
            f[36] = 1;
            f[37] = 16;
            wznet::store_le16(f.data() + 38, static_cast<uint16_t>(len));
        } else {
            wznet::store_le16(f.data() + 32, 1920);
            wznet::store_le16(f.data() + 34, 1080);
            f[36] = 25;
        }
        frames.push_back(std::move(f));
    };
    for (int i = 0; i < 25; ++i) {
        // P frames grow from 40,097 to 42,328 bytes, so sizes vary within the GOP.
        frame(i == 0 ? 'I' : 'P', 2, i == 0 ? 180000 : 40000 + 97 * i);
        frame('A', 1, 164);
        frame('A', 1, 164);
    }
    return frames;
}

}  // namespace benchframes
