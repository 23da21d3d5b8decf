#include "jt_picture.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <new>

namespace jtplay {

namespace {
// Largest picture taken: 8192 x 8192 (libavcodec's own limits are below this for our codecs).
constexpr int32_t kMaxSide = 8192;
}  // namespace

__JT_PICTURE_S__* picture_alloc(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return nullptr;
    const size_t bytes = offsetof(__JT_PICTURE_S__, pixels) + i420_size(width, height) + 8;
    auto* pic = static_cast<__JT_PICTURE_S__*>(std::calloc(1, bytes));
    if (pic == nullptr)
        return nullptr;
    std::memcpy(pic->head.magic, "WZFm", 4);
    pic->head.video.width = static_cast<uint16_t>(width);
    pic->head.video.height = static_cast<uint16_t>(height);
    pic->dec.width = width;
    pic->dec.height = height;
    pic->dec.y_stride = width;
    pic->dec.uv_stride = chroma_width(width);
    pic->dec.y = pic->pixels;
    pic->dec.u = pic->dec.y + size_t(width) * size_t(height);
    pic->dec.v = pic->dec.u + size_t(chroma_width(width)) * size_t(chroma_height(height));
    return pic;
}

void WZFreePicture(__JT_PICTURE_S__* picture)
{
    if (picture == nullptr)
        return;
    if (picture->dec.hw_frame != nullptr) {
        AVFrame* f = static_cast<AVFrame*>(picture->dec.hw_frame);
        av_frame_free(&f);
    }
    std::free(picture);
}

}  // namespace jtplay
