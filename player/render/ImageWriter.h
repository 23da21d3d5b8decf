// Encodes packed RGB24 pictures (rows top first, width x 3 bytes a row) as PNG or JPEG 2000.
#pragma once

#include "render/RenderTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace jtplay {

// Pictures above this edge are not frames of this player; refusing them keeps w*h*3 in range.
constexpr int32_t kMaxEdge = 16384;

class ImageWriter {
public:
    [[nodiscard]] static bool EncodePng(const uint8_t* rgb, int32_t width, int32_t height,
                                        std::vector<uint8_t>& out);
    [[nodiscard]] static bool WritePngFile(const std::string& path, const uint8_t* rgb, int32_t width,
                                           int32_t height);
    // Lossless (reversible 5/3 wavelet), JP2 file format.
    [[nodiscard]] static bool WriteJp2File(const std::string& path, const uint8_t* rgb, int32_t width,
                                           int32_t height);

    // The renderer's image writer: PNG to the result callback in modes 1 and 2 (with the picture
    // type, or the time), PNG or JPEG 2000 (type 2) to the file in mode 3. False on any failure.
    [[nodiscard]] static bool SaveRgb(int32_t width, int32_t height, const _CAPTURE_CALLBACK_PARAM_& param,
                                      const uint8_t* rgb);

private:
    static bool SizeOk(const uint8_t* rgb, int32_t width, int32_t height);
};

}  // namespace jtplay
