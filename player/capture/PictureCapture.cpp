/*
 * Turns a decoded picture into image bytes and hands them to a callback or a file. Save checks the
 * picture, settles the format, and builds the bytes in a local buffer that Deliver passes on; the
 * formats not built here go to ImageWriter instead. ToBgr is the shared colour step, used by
 * MakeBmp and by the raw and image writer paths. CopyFrame stands apart: it makes a self-contained
 * copy of a three-plane picture. There is no shared state, so each call depends on its arguments
 * alone.
 */
#include "capture/PictureCapture.h"

#include "hl/file/aside_file.h"
#include "picture/PictureMatrix.h"
#include "render/ImageWriter.h"

#include <libyuv/convert_argb.h>

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace jtplay {

namespace {

// Tells the three layouts apart by which chroma pointers are set: neither means packed 24-bit,
// both means planar, U alone means interleaved. V without U is refused by the last test. ToBgr
// makes no checks of its own and relies on this having passed.
bool FrameUsable(const __JT_DEC_FRAME_S__& f) {
    if (f.width <= 0 || f.height <= 0 || f.width > kMaxEdge || f.height > kMaxEdge || !f.y)
        return false;
    if (!f.u && !f.v)  // one plane: packed 24-bit rows
        return f.y_stride >= f.width * 3;
    return f.y_stride >= f.width && f.uv_stride >= chroma_width(f.width) && f.u;
}

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// The match is exact and case-sensitive, so "a.BMP" gives kCaptureOther, as does a name without a
// dot. Only the text after the last dot counts: "shot.png.bmp" is a BMP.
uint32_t PictureCapture::FormatOfPath(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    if (ext == "bmp")
        return kCaptureBmp;
    if (ext == "png")
        return kCapturePng;
    if (ext == "rgb24")
        return kCaptureRgb24;
    if (ext == "yuv420")
        return kCaptureYuv420;
    return kCaptureOther;
}

bool PictureCapture::ToBgr(const __JT_DEC_FRAME_S__& f, uint8_t* dst, int dst_stride) {
    if (!f.u && !f.v) {
        // Packed 24-bit rows, stored bottom row first.
        for (int32_t y = 0; y < f.height; ++y)
            std::memcpy(dst + size_t(y) * size_t(dst_stride), f.y + size_t(f.height - 1 - y) * size_t(f.y_stride),
                        size_t(f.width) * 3);
        return true;
    }
    if (f.v)
        return libyuv::I420ToRGB24Matrix(f.y, f.y_stride, f.u, f.uv_stride, f.v, f.uv_stride, dst, dst_stride,
                                         rgb_matrix(f), f.width, f.height) == 0;
    // Only U: interleaved V/U samples (NV21).
    return libyuv::NV21ToRGB24Matrix(f.y, f.y_stride, f.u, f.uv_stride, dst, dst_stride, rgb_matrix(f), f.width,
                                     f.height) == 0;
}

std::string PictureCapture::MakeBmp(const __JT_DEC_FRAME_S__& f) {
    if (!FrameUsable(f))
        return {};
    // Rounds the row up to a multiple of 4, as BMP requires: 5 pixels take 15 bytes, and (15 + 3)
    // & ~3 gives 16.
    const uint32_t row = (uint32_t(f.width) * 3 + 3) & ~3u;
    const uint64_t image = uint64_t(row) * uint64_t(f.height);
    // The head stores the file size in 32 bits, so a larger image is refused rather than written
    // with a wrapped size.
    if (image + 54 > std::numeric_limits<uint32_t>::max())
        return {};
    std::string bmp;
    try {
        // The zero fill also supplies the head fields not set below and the padding at the end of
        // each row, which ToBgr does not write.
        bmp.assign(size_t(image) + 54, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    auto* p = reinterpret_cast<uint8_t*>(&bmp[0]);
    p[0] = 'B';
    p[1] = 'M';
    put_le32(p + 2, uint32_t(image + 54));
    put_le32(p + 10, 54);
    put_le32(p + 14, 40);
    put_le32(p + 18, uint32_t(f.width));
    // A height of 1080 is stored as 0xFFFFFBC8, the two's complement of -1080. It has to agree
    // with the row order ToBgr produces, or the picture shows upside down.
    put_le32(p + 22, uint32_t(-f.height));  // negative: rows top-down
    put_le16(p + 26, 1);
    put_le16(p + 28, 24);
    put_le32(p + 34, uint32_t(image));
    if (!ToBgr(f, p + 54, int(row)))
        return {};
    return bmp;
}

bool PictureCapture::Deliver(const _CAPTURE_CALLBACK_PARAM_& param, uint32_t format, const uint8_t* data,
                             size_t size) {
    if (size > std::numeric_limits<uint32_t>::max())
        return false;
    switch (param.mode) {
    case 1:
    case 2: {
        // The data belongs to a local buffer of Save and is gone once Save returns, so the
        // callback must copy what it wants to keep. Mode 1 gets the format as its third argument,
        // mode 2 the time from param.
        auto fn = reinterpret_cast<JTCaptureResultFun>(param.target);
        if (!fn)
            return false;
        fn(data, uint32_t(size), param.mode == 1 ? uint64_t(format) : param.time, param.user);
        return true;
    }
    case 3: {
        // Written aside and renamed: a failed write leaves the caller's earlier file whole.
        const char* path = static_cast<const char*>(param.target);
        return path != nullptr && hl::aside_file::replace(path, data, size);
    }
    default:
        return false;
    }
}

bool PictureCapture::Save(const __JT_DEC_FRAME_S__* frame, _CAPTURE_CALLBACK_PARAM_& param) {
    if (!frame || !FrameUsable(*frame))
        return false;
    if (param.mode == 3) {
        if (!param.target)
            return false;
        // In mode 3 whatever type the caller set is overwritten; in modes 1 and 2 the caller's
        // type is used as it is.
        param.type = FormatOfPath(static_cast<const char*>(param.target));
    } else if (param.mode != 1 && param.mode != 2) {
        return false;
    }
    const __JT_DEC_FRAME_S__& f = *frame;
    const size_t w = size_t(f.width), h = size_t(f.height);
    switch (param.type) {
    case kCaptureBmp: {
        const std::string bmp = MakeBmp(f);
        return !bmp.empty() && Deliver(param, param.type, reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size());
    }
    case kCaptureRgb24: {
        std::vector<uint8_t> bgr(w * h * 3);
        return ToBgr(f, bgr.data(), int(w * 3)) && Deliver(param, param.type, bgr.data(), bgr.size());
    }
    case kCaptureYuv420: {
        if (!f.u || !f.v)
            return false;
        const size_t ys = size_t(f.y_stride), cs = size_t(f.uv_stride), ch = size_t(chroma_height(f.height));
        std::vector<uint8_t> yuv;
        // Planes are copied by stride, row padding included. Strides of 1920 and 960 with 1080
        // luma and 540 chroma rows give 2073600 + 2 * 518400 = 3110400 bytes.
        yuv.reserve(h * ys + 2 * ch * cs);
        yuv.insert(yuv.end(), f.y, f.y + h * ys);
        yuv.insert(yuv.end(), f.u, f.u + ch * cs);
        yuv.insert(yuv.end(), f.v, f.v + ch * cs);
        return Deliver(param, param.type, yuv.data(), yuv.size());
    }
    default: {
        // PNG and other image types: RGB rows for the renderer's image writer.
        std::vector<uint8_t> rgb;
        try {
            rgb.resize(w * h * 4);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!ToBgr(f, rgb.data(), int(w * 3)))
            return false;
        // ToBgr leaves blue first; exchanging bytes 0 and 2 of each pixel gives the red-first
        // order, with green staying in place.
        for (size_t i = 0; i < w * h; ++i)
            std::swap(rgb[i * 3], rgb[i * 3 + 2]);
        return ImageWriter::SaveRgb(frame->width, frame->height, param, rgb.data());
    }
    }
}

PictureCapture::Block PictureCapture::CopyFrame(const __JT_DEC_FRAME_S__& src, size_t& size) {
    size = 0;
    // All three planes are required here, so packed and interleaved pictures that Save accepts
    // give null, with size left at 0.
    if (src.width <= 0 || src.height <= 0 || !src.y || !src.u || !src.v || src.y_stride < src.width ||
        src.uv_stride < chroma_width(src.width) || src.width > kMaxEdge || src.height > kMaxEdge)
        return nullptr;
    const size_t ylen = size_t(src.height) * size_t(src.y_stride);
    const size_t clen = size_t(chroma_height(src.height)) * size_t(src.uv_stride);
    const size_t total = sizeof(__JT_DEC_FRAME_S__) + ylen + 2 * clen;
    Block block(new (std::nothrow) uint8_t[total]);
    if (!block)
        return nullptr;
    auto* dst = reinterpret_cast<__JT_DEC_FRAME_S__*>(block.get());
    *dst = src;
    // The struct copy above also took the source's pointers. The hardware frame is dropped and the
    // planes are redirected, so that nothing in the block refers to the source picture.
    dst->hw_frame = nullptr;
    dst->y = block.get() + sizeof(__JT_DEC_FRAME_S__);
    dst->u = dst->y + ylen;
    dst->v = dst->u + clen;
    std::memcpy(dst->y, src.y, ylen);
    std::memcpy(dst->u, src.u, clen);
    std::memcpy(dst->v, src.v, clen);
    size = total;
    return block;
}

}  // namespace jtplay
