// Copies a decoded libavcodec frame into an I420 picture by the frame's real pixel format:
// libyuv for the formats it has, swscale (with the settings of ffmpeg's own format conversion)
// for full-range and the rest.
#pragma once

#include "picture/jt_picture.h"

struct AVFrame;
struct SwsContext;

namespace jtplay {

class PictureConverter {
public:
    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // dst must have been allocated for the frame's width and height. False when the format
    // cannot be converted (dst then holds no valid picture).
    [[nodiscard]] bool Convert(const AVFrame* src, __JT_PICTURE_S__* dst);

private:
    [[nodiscard]] bool ConvertWithSws(const AVFrame* src, __JT_PICTURE_S__* dst);

    SwsContext* m_sws = nullptr;
    int m_swsFormat = -1;
    int m_swsWidth = 0;
    int m_swsHeight = 0;
};

}  // namespace jtplay
