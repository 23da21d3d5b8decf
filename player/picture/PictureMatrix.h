// The YUV-to-RGB matrix that fits a decoded picture's samples: pictures are shown and saved with
// the full-range (JPEG) matrix, but one the decoder moved from full into limited range (MJPEG)
// needs the limited-range one, or its black comes out grey.
#pragma once

#include "picture/jt_picture.h"

#include <libyuv/convert_argb.h>

namespace jtplay {

// swap_uv: for calls made with U and V exchanged (R, G, B output, or V/U interleaved input).
inline const libyuv::YuvConstants* rgb_matrix(const __JT_DEC_FRAME_S__& f, bool swap_uv = false)
{
    if (f.flags[kPicFlagFromFullRange] != 0)
        return swap_uv ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
    return swap_uv ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
}

}  // namespace jtplay
