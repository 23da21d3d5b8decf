#include "CameraPages.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace devsim {

namespace {

void put16(std::vector<uint8_t>& r, size_t at, uint16_t v)
{
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& r, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putText(std::vector<uint8_t>& r, size_t at, size_t width, const std::string& s)
{
    std::memcpy(r.data() + at, s.data(), std::min(s.size(), width - 1));
}

struct Resolution {
    uint16_t width, height;
};

// The 132-byte encoding record of one stream: its resolution table, the set in use (the first),
// frame rate, predefined bitrate index and H.264.
std::vector<uint8_t> encoding(std::initializer_list<Resolution> sizes, uint8_t fps, uint8_t bitrateIndex)
{
    std::vector<uint8_t> r(132, 0);
    put32(r, 0, 132);
    r[9] = bitrateIndex;   // Bitrate
    r[16] = fps * 2;       // IFrameInterval
    r[17] = fps;           // Fps
    r[18] = 0;             // ResolutionsetIndex
    size_t k = 0;
    for (const Resolution& s : sizes) {
        const size_t at = 20 + 12 * k++;
        r[at] = 1;         // FrameRateMin
        r[at + 1] = fps;   // FrameRateMax
        put16(r, at + 4, s.width);
        put16(r, at + 6, s.height);
        put32(r, at + 8, 8192);
    }
    r[116] = 1;  // VideoSwitch
    r[118] = 0;  // VideoEncType: H.264
    return r;
}

// The 1,696-byte display record of channel 0: its name top left, the date top right.
std::vector<uint8_t> display(const std::string& name)
{
    std::vector<uint8_t> r(1696, 0);
    put32(r, 0, 1696);
    put32(r, 4, 1);  // channel 0
    put16(r, 8, 16);
    put16(r, 10, 16);
    put16(r, 12, 400);
    put16(r, 14, 16);
    putText(r, 16, 40, name);
    r[56] = 1;  // ChnNameFlag
    r[57] = 1;  // PreviewTimeFlag
    return r;
}

// The 292-byte block of page 524 (clock and time server): its size word, the rest cleared.
std::vector<uint8_t> clockBlock()
{
    std::vector<uint8_t> r(292, 0);
    put32(r, 0, 292);
    return r;
}

// The 700-byte system information block of page 502: what the device says it is, its firmware
// version among it (offsets of the family's record).
std::vector<uint8_t> systemInfo(const Device& d)
{
    std::vector<uint8_t> r(700, 0);
    put32(r, 0, 700);
    putText(r, 4, 36, d.name);
    putText(r, 45, 36, d.model);
    putText(r, 81, 36, d.macText());
    putText(r, 117, 36, d.software);
    putText(r, 153, 36, "HW-" + d.model);
    putText(r, 225, 19, ipv4Text(d.ipv4));
    put32(r, 248, d.mediaPort);
    put32(r, 252, d.webPort);
    putText(r, 517, 32, d.serial);
    return r;
}

std::vector<uint8_t> parameterSet(const Device& d)
{
    const std::string text = "[device]\nname=" + d.name + "\nmodel=" + d.model + "\nsoftware=" + d.software +
                             "\n[network]\nmedia_port=" + std::to_string(d.mediaPort) +
                             "\nweb_port=" + std::to_string(d.webPort) + "\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

void put_camera_pages(ParamStore& store, const Device& d)
{
    store.put(570, {{}, {encoding({{1920, 1080}, {1280, 720}, {704, 576}}, 25, 10)}});
    store.put(571, {{}, {encoding({{704, 576}, {640, 360}, {352, 288}}, 25, 4)}});
    store.put(572, {{}, {encoding({{352, 288}, {320, 180}}, 15, 2)}});
    store.put(573, {{}, {display(d.name)}});
    store.put(524, {clockBlock(), {}});
    store.put(502, {systemInfo(d), {}});
    store.set_backup(parameterSet(d));
}

}  // namespace devsim
