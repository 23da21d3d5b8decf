// A decoded picture as the player holds it and hands it to renderers and callbacks: the 40-byte
// frame head of its source frame, the decoded-frame description, then (when the picture owns its
// pixels) the I420 planes.
#pragma once

#include "jt_frame.h"

#include <cstddef>
#include <cstdint>

// One decoded frame: plane pointers, size and strides. The planes belong to whoever filled it
// (the decoder's frame until the next decode, or the picture block that holds them).
struct __JT_DEC_FRAME_S__ {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    void* hw_frame;  // an AVFrame reference the picture keeps; null for pictures that own pixels
    int32_t width;
    int32_t height;
    int32_t y_stride;
    int32_t uv_stride;
    uint8_t flags[8];  // caller bytes, see jtplay::kPicFlag*
};
static_assert(sizeof(__JT_DEC_FRAME_S__) == 56, "the decoded-frame description is 56 bytes");

struct __JT_PICTURE_S__ {
    __JT_FRAME_S__ head;
    __JT_DEC_FRAME_S__ dec;
    uint8_t pixels[8];  // the I420 planes start here (offset 96) and run to the block's end
};
static_assert(offsetof(__JT_PICTURE_S__, dec) == 40, "decoded frame at offset 40");
static_assert(offsetof(__JT_PICTURE_S__, pixels) == 96, "pixels at offset 96");

namespace jtplay {

// Flag bytes of __JT_DEC_FRAME_S__::flags.
constexpr int kPicFlagPlaceholder = 0;  // 1 in the default and the black picture
constexpr int kPicFlagChannel = 2;      // channel, written before each display
constexpr int kPicFlagNewDecoder = 3;   // first picture of a newly created decoder
constexpr int kPicFlagDefault = 4;      // 1 in the default picture only
constexpr int kPicFlagNoPicture = 5;    // set by an external decode callback: nothing produced
constexpr int kPicFlagFromFullRange = 6;  // a full-range (JPEG) picture moved into limited range

// I420 plane geometry. Chroma planes are ceil(w/2) x ceil(h/2), so odd sizes keep their last
// column and row of colour.
inline int32_t chroma_width(int32_t w) { return (w + 1) / 2; }
inline int32_t chroma_height(int32_t h) { return (h + 1) / 2; }
inline size_t i420_size(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return 0;
    return size_t(w) * size_t(h) + 2 * size_t(chroma_width(w)) * size_t(chroma_height(h));
}

// A picture block owning its planes, head zeroed but for the magic; planes laid out contiguously
// at offset 96 with strides w and ceil(w/2). Null for a bad size or when memory is short.
__JT_PICTURE_S__* picture_alloc(int32_t width, int32_t height);
// Releases the decoder frame reference (if any) and the block.
void WZFreePicture(__JT_PICTURE_S__* picture);

}  // namespace jtplay
