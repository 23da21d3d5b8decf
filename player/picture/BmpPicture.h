// 24-bit BMP to and from I420 pictures: the picture callback's BMP and the default picture.
#pragma once

#include "picture/jt_picture.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jtplay {

constexpr size_t kBmpHeaderSize = 54;

// A top-down 24-bit BMP (rows padded to 4 bytes) of the picture, full-range colours; into out,
// grown when smaller. The BMP's length, or 0 when the picture cannot be converted.
size_t picture_to_bmp(const __JT_PICTURE_S__* picture, std::vector<uint8_t>& out);

// The default picture from a 24-bit uncompressed BMP (bottom-up or top-down, rows padded to
// 4 bytes); every size is checked against the bytes given. Null when the data is not such a BMP.
__JT_PICTURE_S__* picture_from_bmp(const uint8_t* data, size_t size);

// The 32 x 32 black picture (placeholder flag set).
__JT_PICTURE_S__* black_picture();

}  // namespace jtplay
