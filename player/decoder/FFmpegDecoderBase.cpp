/*
 * Holds the state shared by all libavcodec decoders and turns hardware frames into plain I420
 * pictures. LoadDll must have run before a decoder can open, since CFFmpegDecoder::Init tests the
 * flag it sets; the mutex covers codec opening and the hardware count and limit.
 */
#include "decoder/FFmpegDecoderBase.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include <libyuv/convert.h>

#include <cstring>

bool CFFmpegDecoderBase::s_ffmpeg_init_success = false;
std::mutex CFFmpegDecoderBase::s_ffmpeg_mutex;
int32_t CFFmpegDecoderBase::s_ffmpeg_cur_hardware_decode_num = 0;
// The largest int32_t, so in effect no limit until SetMaxHardwareDecodeNumber is called.
int32_t CFFmpegDecoderBase::s_ffmpeg_max_hardware_decode_num = 2147483647;

int CFFmpegDecoderBase::LoadDll(const char*)
{
    // libavcodec 5.x registers its codecs itself.
    s_ffmpeg_init_success = true;
    return 0;
}

int CFFmpegDecoderBase::UnLoadDll()
{
    return 0;
}

void CFFmpegDecoderBase::SetMaxHardwareDecodeNumber(int32_t n)
{
    std::lock_guard<std::mutex> lock(s_ffmpeg_mutex);
    s_ffmpeg_max_hardware_decode_num = n < 0 ? 0 : n;
}

void CFFmpegDecoderBase::WZFreeAVFrame(uint8_t* frame)
{
    if (frame == nullptr)
        return;
    AVFrame* f = reinterpret_cast<AVFrame*>(frame);
    av_frame_unref(f);
    av_frame_free(&f);
}

__JT_PICTURE_S__* CFFmpegDecoderBase::GetSwPicture(__JT_PICTURE_S__* pic)
{
    if (pic == nullptr || pic->dec.hw_frame == nullptr)
        return pic;
    AVFrame* sw = av_frame_alloc();
    if (sw == nullptr)
        return nullptr;
    // If the transfer fails, the caller gets its own picture back, still with the hardware frame.
    // A result equal to pic must therefore not be freed as a new picture.
    if (av_hwframe_transfer_data(sw, static_cast<AVFrame*>(pic->dec.hw_frame), 0) < 0) {
        av_frame_free(&sw);
        return pic;
    }
    __JT_PICTURE_S__* out = jtplay::picture_alloc(pic->dec.width, pic->dec.height);
    if (out != nullptr) {
        out->head = pic->head;
        const int w = out->dec.width, h = out->dec.height;
        // The copy below reads w by h pixels, so a smaller frame would be read past its end; the
        // result is null instead.
        if (sw->width < w || sw->height < h) {
            jtplay::WZFreePicture(out);
            out = nullptr;
        } else if (sw->data[2] != nullptr) {
            libyuv::I420Copy(sw->data[0], sw->linesize[0], sw->data[1], sw->linesize[1], sw->data[2], sw->linesize[1],
                             out->dec.y, out->dec.y_stride, out->dec.u, out->dec.uv_stride, out->dec.v,
                             out->dec.uv_stride, w, h);
        } else {
            // No third plane means U and V share the second one, as in NV12, and they are split
            // here.
            libyuv::NV12ToI420(sw->data[0], sw->linesize[0], sw->data[1], sw->linesize[1], out->dec.y,
                               out->dec.y_stride, out->dec.u, out->dec.uv_stride, out->dec.v, out->dec.uv_stride, w, h);
        }
    }
    av_frame_free(&sw);
    return out;
}
