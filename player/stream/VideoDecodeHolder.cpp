/*
 * Decodes one frame at a time, through the caller's decode callback when one is set and otherwise
 * through an FFmpeg decoder that is replaced when the codec or size changes. On the FFmpeg path, P
 * frames are refused from an error or a gap in the frame numbers until a frame of another type
 * decodes. last_external_ remembers which path gave the last picture, so CopyPicture must be
 * called for a decoded picture before the next Decode.
 */
#include "stream/VideoDecodeHolder.h"

#include <libyuv/convert.h>

#include <cstring>
#include <new>

namespace jtplay {

namespace {
bool is_start_code_codec(uint8_t c)
{
    return c == 1 || c == 2 || c == 7 || c == 8 || c == 9 || c == 10;
}
}  // namespace

int32_t VideoDecodeHolder::DecodeExternal(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec)
{
    const int w = frame->video.width, h = frame->video.height;
    const size_t need = offsetof(__JT_PICTURE_S__, pixels) + i420_size(w, h) + 8;
    if (w == 0 || h == 0)
        return JT_DEC_FAILED;
    if (conversion_.size() < need)
        conversion_.resize(need);
    // The planes handed out in dec point into conversion_, so they hold until the next external
    // decode overwrites or regrows it.
    auto* out = reinterpret_cast<__JT_PICTURE_S__*>(conversion_.data());
    std::memset(out, 0, offsetof(__JT_PICTURE_S__, pixels));
    std::memcpy(&out->head, frame, sizeof(__JT_FRAME_S__));
    out->dec.y = out->pixels;
    out->dec.u = out->dec.y + size_t(w) * size_t(h);
    out->dec.v = out->dec.u + size_t(chroma_width(w)) * size_t(chroma_height(h));
    out->dec.width = w;
    out->dec.height = h;
    out->dec.y_stride = w;
    out->dec.uv_stride = chroma_width(w);
    out->dec.flags[kPicFlagChannel] = frame->channel;
    // Stays -1 if the gate does not run the callback, which then counts as a failed decode.
    int r = -1;
    CallbackGate::Call(gate_, CallbackGate::Kind::UntilEnd,
                       [&] { r = callbacks_.DecodeCallback()(frame, out, callbacks_.User()); });
    if (r != 0)
        return JT_DEC_FAILED;
    out->dec.flags[0] = out->dec.flags[1] = 0;
    *dec = out->dec;
    last_external_ = true;
    return JT_DEC_OK;
}

int32_t VideoDecodeHolder::Decode(__JT_FRAME_S__* frame, size_t payload_len, __JT_DEC_FRAME_S__* dec, bool access_unit)
{
    if (frame == nullptr || dec == nullptr || payload_len < frame->FrameSize)
        return JT_DEC_FAILED;
    if (callbacks_.DecodeCallback() != nullptr)
        return DecodeExternal(frame, dec);
    last_external_ = false;
    if (!wznet::jt_magic_plain(frame->magic))
        return JT_DEC_FAILED;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame) + wznet::kJtFrameHeadSize;
    if (is_start_code_codec(frame->codec) &&
        (frame->FrameSize < 4 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1))
        return JT_DEC_FAILED;
    if (frame->type == 'P') {
        // A number that skips, say 8 after 6, means a reference picture may be gone, so P frames
        // have to wait.
        if (has_last_ && frame->frame_no != last_no_ + 1)
            wait_key_ = true;
        if (wait_key_)
            return JT_DEC_FAILED;
    }
    // Codecs 9 and 10 share a decoder with 2 and 8, so a change from 9 to 2 alone keeps the
    // current one.
    int codec = frame->codec == 9 ? 2 : frame->codec == 10 ? 8 : frame->codec;
    if (!decoder_ || codec != codec_ || frame->video.width != width_ || frame->video.height != height_) {
        // Kept so that its last pictures can still be drained; a decoder retired earlier and not
        // yet dropped is destroyed here.
        retired_ = std::move(decoder_);
        decoder_.reset(new (std::nothrow) CFFmpegDecoder(false, hardware_));
        if (!decoder_) {
            wait_key_ = true;
            has_last_ = false;
            codec_ = width_ = height_ = 0;
            return JT_DEC_RESOURCES;
        }
        codec_ = codec;
        width_ = frame->video.width;
        height_ = frame->video.height;
        dec->flags[kPicFlagNewDecoder] = 1;
    }
    const int32_t rc = access_unit ? decoder_->DecodeFrameAU(frame, dec) : decoder_->DecodeFrame(frame, dec);
    // No picture yet still counts as progress: the frame was taken in, so the numbering goes on
    // and the wait ends.
    if (rc == JT_DEC_OK || rc == JT_DEC_NO_PICTURE) {
        last_no_ = frame->frame_no;
        has_last_ = true;
        wait_key_ = false;
    } else {
        wait_key_ = true;
    }
    return rc;
}

bool VideoDecodeHolder::CopyPicture(const __JT_DEC_FRAME_S__& dec, __JT_PICTURE_S__* dst)
{
    if (dst == nullptr || dst->dec.width != dec.width || dst->dec.height != dec.height)
        return false;
    if (!last_external_)
        return decoder_ && decoder_->CopyLastPicture(dst);
    // Without a V plane the picture is taken as NV12, with U and V interleaved behind dec.u.
    if (dec.v != nullptr)
        return libyuv::I420Copy(dec.y, dec.y_stride, dec.u, dec.uv_stride, dec.v, dec.uv_stride, dst->dec.y,
                                dst->dec.y_stride, dst->dec.u, dst->dec.uv_stride, dst->dec.v, dst->dec.uv_stride,
                                dec.width, dec.height) == 0;
    return libyuv::NV12ToI420(dec.y, dec.y_stride, dec.u, dec.uv_stride, dst->dec.y, dst->dec.y_stride, dst->dec.u,
                              dst->dec.uv_stride, dst->dec.v, dst->dec.uv_stride, dec.width, dec.height) == 0;
}

void VideoDecodeHolder::Reset()
{
    decoder_.reset();
    retired_.reset();
    wait_key_ = true;
    has_last_ = false;
    last_no_ = 0;
    codec_ = width_ = height_ = 0;
}

}  // namespace jtplay
