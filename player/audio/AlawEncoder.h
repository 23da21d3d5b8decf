// G.711 A-law encoding by the player's own table: each 14-bit linear value maps to the code
// whose reconstruction interval holds it, the decision levels lying halfway between neighbouring
// reconstruction values. This is the table rule of ffmpeg's pcm_alaw encoder; spandsp's
// linear_to_alaw rounds negative values differently (a test pins the equality with ffmpeg).
#pragma once

#include <cstddef>
#include <cstdint>

namespace jtplay {

class AlawEncoder {
public:
    static uint8_t Encode(int16_t sample);
    // n samples into n codes; n.
    static int Encode(const int16_t* samples, size_t n, uint8_t* out);
};

}  // namespace jtplay
