/*
 * Turns a picture into BMP, PNG, raw RGB24 or raw I420 bytes in memory, and can store them in a
 * file. save_picture_file picks the format from the name and passes it to save_picture, which
 * checks the picture and hands it to the matching encoder. PNG and RGB24 share one conversion that
 * differs only in channel order. The target file is touched only after encoding has succeeded.
 */
#include "picture/PictureSaver.h"

#include "picture/BmpPicture.h"
#include "picture/PictureMatrix.h"
#include "hl/file/aside_file.h"

#include <libyuv/convert_argb.h>
#include <png.h>

#include <cstring>

namespace jtplay {

namespace {

bool to_rgb24(const __JT_PICTURE_S__* p, std::vector<uint8_t>& rgb, bool png_order)
{
    const int w = p->dec.width, h = p->dec.height;
    // Rows are packed without padding; to_png relies on this when it steps by width * 3.
    rgb.resize(size_t(w) * size_t(h) * 3);
    // libyuv's RGB24 is B, G, R in memory; R, G, B comes out with U and V exchanged.
    const __JT_DEC_FRAME_S__& d = p->dec;
    // Exchanging the planes also needs the matrix with exchanged coefficients, hence the true
    // passed to rgb_matrix; changing one without the other gives wrong colours.
    const int rc = png_order ? libyuv::I420ToRGB24Matrix(d.y, d.y_stride, d.v, d.uv_stride, d.u, d.uv_stride,
                                                         rgb.data(), w * 3, rgb_matrix(d, true), w, h)
                             : libyuv::I420ToRGB24Matrix(d.y, d.y_stride, d.u, d.uv_stride, d.v, d.uv_stride,
                                                         rgb.data(), w * 3, rgb_matrix(d), w, h);
    return rc == 0;
}

void png_append_to_vector(png_structp png, png_bytep data, png_size_t n)
{
    // The pointer is the out vector that to_png registers with png_set_write_fn.
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

bool to_png(const __JT_PICTURE_S__* p, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> rgb;
    if (!to_rgb24(p, rgb, true))
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so a failure in the calls below ends in this
    // cleanup. rgb is filled before this point and is destroyed by the normal return.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // A later libpng error can leave part of a PNG in out, so its content counts only when true is
    // returned.
    out.clear();
    png_set_write_fn(png, &out, png_append_to_vector, nullptr);
    png_set_IHDR(png, info, uint32_t(p->dec.width), uint32_t(p->dec.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p->dec.height; ++y)
        png_write_row(png, rgb.data() + size_t(y) * size_t(p->dec.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Takes the text after the last dot, case-sensitively: "shot.png" gives kPicPng, while "shot.PNG"
// or a name without a dot gives kPicOther, which save_picture refuses.
int picture_format_of(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (ext == "bmp")
        return kPicBmp;
    if (ext == "png")
        return kPicPng;
    if (ext == "rgb24")
        return kPicRgb24;
    if (ext == "yuv420")
        return kPicYuv420;
    return kPicOther;
}

bool save_picture(const __JT_PICTURE_S__* p, int format, std::vector<uint8_t>& out)
{
    if (p == nullptr || p->dec.width <= 0 || p->dec.height <= 0 || p->dec.y == nullptr)
        return false;
    switch (format) {
    case kPicBmp: {
        const size_t n = picture_to_bmp(p, out);
        // picture_to_bmp only grows the buffer, so this cuts a reused one to the BMP's length, or
        // to empty on failure.
        out.resize(n);
        return n > 0;
    }
    case kPicPng:
        return to_png(p, out);
    case kPicRgb24:
        return to_rgb24(p, out, false);
    case kPicYuv420: {
        const int w = p->dec.width, h = p->dec.height;
        // A 5 x 3 picture has 3 x 2 chroma planes, so the output is 15 + 6 + 6 = 27 bytes.
        const int cw = chroma_width(w), ch = chroma_height(h);
        out.clear();
        out.reserve(i420_size(w, h));
        // Copying row by row leaves out any bytes between the width and the stride.
        for (int y = 0; y < h; ++y)
            out.insert(out.end(), p->dec.y + size_t(y) * size_t(p->dec.y_stride), p->dec.y + size_t(y) * size_t(p->dec.y_stride) + w);
        for (const uint8_t* plane : {p->dec.u, p->dec.v})
            for (int y = 0; y < ch; ++y)
                out.insert(out.end(), plane + size_t(y) * size_t(p->dec.uv_stride), plane + size_t(y) * size_t(p->dec.uv_stride) + cw);
        return true;
    }
    default:
        return false;
    }
}

bool save_picture_file(const __JT_PICTURE_S__* picture, const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (!save_picture(picture, picture_format_of(path), bytes))
        return false;
    // Written aside and renamed: a failed write leaves the caller's earlier file whole.
    return hl::aside_file::replace(path, bytes.data(), bytes.size());
}

}  // namespace jtplay
