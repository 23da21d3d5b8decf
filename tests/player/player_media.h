// Test clips made once per build tree with Debian's ffmpeg and cut into the system's media frames
// (40-byte head, payload) in decode order, with ffmpeg's own framemd5 of each clip as yuv420p.
#pragma once

#include "jt_frame.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace playtest {

struct Clip {
    std::string name;
    std::string path;     // the elementary stream or MJPEG file ("" when it could not be made)
    uint8_t codec = 0;    // codec byte of the frames
    int width = 0;
    int height = 0;
};

// Named clips: "h264_bf" (B-frames, 350x198), "h265" (350x198), "h264_1080", "h265_1080",
// "mjpeg420" and "mjpeg422" (98x66).
Clip clip(const std::string& name);
// 25 fps clips of n frames for benchmarks (made on demand).
Clip bench_clip(const std::string& codec, int width, int height, int frames);

struct Frame {
    std::vector<uint8_t> bytes;  // head and payload
    __JT_FRAME_S__* head() { return reinterpret_cast<__JT_FRAME_S__*>(bytes.data()); }
    uint8_t type() const { return bytes[4]; }
};

// Frames in decode order: 'I' for key packets, 'P' else; numbers from 1, time and pts 40 ms apart
// from start_us.
std::vector<Frame> cut_frames(const Clip& c, uint64_t start_us = 1700000000000000ull);
// ffmpeg -i clip -pix_fmt yuv420p -f framemd5: the MD5 of each frame, in order.
std::vector<std::string> ffmpeg_md5(const Clip& c);

Frame make_frame(uint8_t type, uint8_t codec, uint32_t number, uint64_t time, const std::vector<uint8_t>& payload,
                 int width = 0, int height = 0);

// A callback block (RegisterManyCallbacks) with only the user pointer and the render callback.
template <typename Render>
std::vector<uint8_t> render_block(void* user, Render* render)
{
    std::vector<uint8_t> block(2024, 0);
    std::memcpy(block.data(), &user, sizeof user);
    std::memcpy(block.data() + 16, &render, sizeof render);
    return block;
}

std::string run(const std::string& cmd, int* status = nullptr);
std::string md5_hex(const uint8_t* p, size_t n);
std::string media_dir();
std::string temp_dir();

}  // namespace playtest
