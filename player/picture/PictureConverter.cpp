#include "picture/PictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstring>

namespace jtplay {

PictureConverter::~PictureConverter()
{
    sws_freeContext(m_sws);
}

namespace {
// The formats whose name marks full range; swscale converts them to limited-range yuv420p.
bool IsFullRangeFormat(int format)
{
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}
}  // namespace

bool PictureConverter::Convert(const AVFrame* src, __JT_PICTURE_S__* dst)
{
    if (src == nullptr || dst == nullptr || src->width != dst->dec.width || src->height != dst->dec.height)
        return false;
    dst->dec.flags[kPicFlagFromFullRange] = 0;
    const int w = src->width, h = src->height;
    uint8_t* y = dst->dec.y;
    uint8_t* u = dst->dec.u;
    uint8_t* v = dst->dec.v;
    const int ys = dst->dec.y_stride, uvs = dst->dec.uv_stride;
    switch (src->format) {
    case AV_PIX_FMT_YUV420P:
        return libyuv::I420Copy(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                                src->linesize[2], y, ys, u, uvs, v, uvs, w, h) == 0;
    case AV_PIX_FMT_NV12:
        return libyuv::NV12ToI420(src->data[0], src->linesize[0], src->data[1], src->linesize[1], y, ys, u, uvs, v,
                                  uvs, w, h) == 0;
    case AV_PIX_FMT_GRAY8:
        libyuv::CopyPlane(src->data[0], src->linesize[0], y, ys, w, h);
        std::memset(u, 128, size_t(chroma_width(w)) * size_t(chroma_height(h)));
        std::memset(v, 128, size_t(chroma_width(w)) * size_t(chroma_height(h)));
        return true;
    default:
        // Full-range (JPEG) formats need a range change libyuv lacks; 4:2:2, 4:4:4 and deep
        // formats go the same way, so the result equals ffmpeg's own conversion to yuv420p.
        dst->dec.flags[kPicFlagFromFullRange] = IsFullRangeFormat(src->format) ? 1 : 0;
        return ConvertWithSws(src, dst);
    }
}

bool PictureConverter::ConvertWithSws(const AVFrame* src, __JT_PICTURE_S__* dst)
{
    const int w = src->width, h = src->height;
    if (m_sws == nullptr || m_swsFormat != src->format || m_swsWidth != w || m_swsHeight != h) {
        sws_freeContext(m_sws);
        // Plain sws_getContext as ffmpeg's own format conversion does it: for the JPEG formats
        // it takes the range from the format's name (and warns about the old name once).
        m_sws = sws_getContext(w, h, static_cast<AVPixelFormat>(src->format), w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                               nullptr, nullptr, nullptr);
        m_swsFormat = src->format;
        m_swsWidth = w;
        m_swsHeight = h;
        if (m_sws == nullptr)
            return false;
    }
    uint8_t* planes[4] = {dst->dec.y, dst->dec.u, dst->dec.v, nullptr};
    int strides[4] = {dst->dec.y_stride, dst->dec.uv_stride, dst->dec.uv_stride, 0};
    return sws_scale(m_sws, src->data, src->linesize, 0, h, planes, strides) == h;
}

}  // namespace jtplay
