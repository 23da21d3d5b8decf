// Saving a decoded picture: BMP, raw RGB24 and raw YUV 4:2:0 made here, PNG and JPEG 2000 through
// the renderer's image writer; delivered to a callback or a file. Also the copy of the picture
// on screen that a capture takes under the picture lock.
#pragma once

#include "render/RenderTypes.h"
#include "picture/jt_picture.h"

#include <cstddef>
#include <memory>
#include <string>

namespace jtplay {

enum CaptureFormat : uint32_t { kCaptureBmp = 0, kCapturePng = 1, kCaptureOther = 2, kCaptureRgb24 = 3, kCaptureYuv420 = 4 };

class PictureCapture {
public:
    // The stream play's SaveImageWithoutLock: for mode 3 the format comes from the path's
    // extension and is written back into param. True when the picture was delivered.
    [[nodiscard]] static bool Save(const __JT_DEC_FRAME_S__* frame, _CAPTURE_CALLBACK_PARAM_& param);

    // The format a file name asks for: "bmp", "png", "rgb24", "yuv420", anything else other.
    static uint32_t FormatOfPath(const std::string& path);

    // One block: a __JT_DEC_FRAME_S__ whose planes point into the block, then Y, U and V.
    // Null for an unusable picture or when memory is short; size is the block's size.
    struct BlockDeleter {
        void operator()(uint8_t* p) const { delete[] p; }
    };
    using Block = std::unique_ptr<uint8_t[], BlockDeleter>;
    static Block CopyFrame(const __JT_DEC_FRAME_S__& src, size_t& size);

    // 24-bit BMP (top-down, 54-byte head, rows padded to 4 bytes) of an I420 picture, full-range
    // BT.601; empty on failure.
    static std::string MakeBmp(const __JT_DEC_FRAME_S__& frame);

private:
    static bool ToBgr(const __JT_DEC_FRAME_S__& f, uint8_t* dst, int dst_stride);
    static bool Deliver(const _CAPTURE_CALLBACK_PARAM_& param, uint32_t format, const uint8_t* data, size_t size);
};

}  // namespace jtplay
