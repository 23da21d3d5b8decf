// Turns a picture into the bytes of a saved picture: 0 BMP (top-down, rows padded to 4 bytes),
// 1 PNG (libpng), 3 raw RGB24 rows, 4 raw I420 planes. Format 2 (other image types) belongs to
// the renderer's image writer and is refused here.
#pragma once

#include "picture/jt_picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace jtplay {

enum PictureFormat : int { kPicBmp = 0, kPicPng = 1, kPicOther = 2, kPicRgb24 = 3, kPicYuv420 = 4 };

// The format a file name asks for: "bmp" 0, "png" 1, "rgb24" 3, "yuv420" 4, anything else 2.
int picture_format_of(const std::string& path);
// False when the picture cannot be turned into that format.
bool save_picture(const __JT_PICTURE_S__* picture, int format, std::vector<uint8_t>& out);
// save_picture into a file (format by its name); false on any failure.
bool save_picture_file(const __JT_PICTURE_S__* picture, const std::string& path);

}  // namespace jtplay
