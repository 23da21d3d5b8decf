/*
 * Converts I420 pictures to 24-bit BMP bytes and back through libyuv, and builds a small black
 * picture. Both directions use the same padded row length and place the pixels right after a
 * 54-byte header. Export fills a buffer the caller can reuse; import checks header fields and data
 * length before it allocates. Returned pictures come from picture_alloc, so the caller releases
 * them with WZFreePicture.
 */
#include "picture/BmpPicture.h"

#include "le_bytes.h"
#include "picture/PictureMatrix.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <cstring>

namespace jtplay {

namespace {
constexpr int32_t kMaxBmpSide = 8192;

// Rounds three bytes per pixel up to a multiple of 4: width 5 gives 15 + 3 = 18, masked to 16, so
// each row ends in one padding byte.
size_t bmp_stride(int32_t width)
{
    return (size_t(width) * 3 + 3) & ~size_t(3);
}
}  // namespace

size_t picture_to_bmp(const __JT_PICTURE_S__* pic, std::vector<uint8_t>& out)
{
    if (pic == nullptr || pic->dec.width <= 0 || pic->dec.height <= 0)
        return 0;
    const int32_t w = pic->dec.width, h = pic->dec.height;
    const size_t stride = bmp_stride(w);
    const size_t total = kBmpHeaderSize + stride * size_t(h);
    // The buffer is not shrunk, so after a larger picture it keeps a stale tail; only the returned
    // length counts.
    if (out.size() < total)
        out.resize(total);
    uint8_t* b = out.data();
    std::memset(b, 0, kBmpHeaderSize);
    b[0] = 'B';
    b[1] = 'M';
    wznet::store_le32(b + 2, static_cast<uint32_t>(total));
    wznet::store_le32(b + 10, kBmpHeaderSize);
    wznet::store_le32(b + 14, 40);
    wznet::store_le32(b + 18, static_cast<uint32_t>(w));
    wznet::store_le32(b + 22, static_cast<uint32_t>(-h));  // top-down
    wznet::store_le16(b + 26, 1);
    wznet::store_le16(b + 28, 24);
    wznet::store_le32(b + 34, static_cast<uint32_t>(stride * size_t(h)));
    // libyuv writes w * 3 bytes per row, so the padding in a reused buffer would otherwise keep
    // old bytes.
    if (stride != size_t(w) * 3)
        std::memset(b + kBmpHeaderSize, 0, stride * size_t(h));
    // libyuv's RGB24 is B, G, R in memory: the BMP order.
    if (libyuv::I420ToRGB24Matrix(pic->dec.y, pic->dec.y_stride, pic->dec.u, pic->dec.uv_stride, pic->dec.v,
                                  pic->dec.uv_stride, b + kBmpHeaderSize, static_cast<int>(stride),
                                  rgb_matrix(pic->dec), w, h) != 0)
        return 0;
    return total;
}

__JT_PICTURE_S__* picture_from_bmp(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < kBmpHeaderSize || data[0] != 'B' || data[1] != 'M')
        return nullptr;
    const int32_t width = static_cast<int32_t>(wznet::load_le32(data + 18));
    const int32_t raw_height = static_cast<int32_t>(wznet::load_le32(data + 22));
    const uint16_t planes = wznet::load_le16(data + 26);
    const uint16_t bpp = wznet::load_le16(data + 28);
    const uint32_t compression = wznet::load_le32(data + 30);
    // INT32_MIN is refused because negating it below would overflow.
    if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN || planes == 0 || bpp != 24 || compression != 0)
        return nullptr;
    const bool bottom_up = raw_height > 0;
    const int32_t height = bottom_up ? raw_height : -raw_height;
    if (width > kMaxBmpSide || height > kMaxBmpSide)
        return nullptr;
    const size_t stride = bmp_stride(width);
    // The size test above keeps this subtraction from wrapping. A 2 x 2 BMP has stride 8: 16 pixel
    // bytes give 2 rows and pass, 15 give 1 and fail.
    if ((size - kBmpHeaderSize) / stride < size_t(height))
        return nullptr;
    __JT_PICTURE_S__* pic = picture_alloc(width, height);
    if (pic == nullptr)
        return nullptr;
    const uint8_t* rows = data + kBmpHeaderSize;
    // A negative stride reads a bottom-up BMP from its last row, top-down.
    const uint8_t* first = bottom_up ? rows + stride * size_t(height - 1) : rows;
    // With height 3 and stride 8, a bottom-up read starts at offset 16 and steps to 8, then 0.
    const int src_stride = bottom_up ? -static_cast<int>(stride) : static_cast<int>(stride);
    if (libyuv::RGB24ToI420(first, src_stride, pic->dec.y, pic->dec.y_stride, pic->dec.u, pic->dec.uv_stride,
                            pic->dec.v, pic->dec.uv_stride, width, height) != 0) {
        WZFreePicture(pic);
        return nullptr;
    }
    pic->head.type = 'I';
    pic->head.codec = 1;
    pic->head.video.fps = 25;
    pic->dec.flags[kPicFlagPlaceholder] = 1;
    pic->dec.flags[kPicFlagDefault] = 1;
    return pic;
}

__JT_PICTURE_S__* black_picture()
{
    __JT_PICTURE_S__* pic = picture_alloc(32, 32);
    if (pic == nullptr)
        return nullptr;
    pic->head.type = 'I';
    pic->head.codec = 1;
    pic->head.video.fps = 25;
    std::memset(pic->dec.y, 0, 32 * 32);
    // picture_alloc puts V straight after U, so one fill sets both 16 x 16 planes to neutral 128.
    std::memset(pic->dec.u, 128, 16 * 16 * 2);
    pic->dec.flags[kPicFlagPlaceholder] = 1;
    return pic;
}

}  // namespace jtplay
