// Test pictures in I420 and the overlay view's YUV shader done on the CPU, with the bilinear
// chroma sampling that OpenGL applies, as the reference for read-back pixels.
#pragma once

#include "picture/jt_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace player_test {

// Lets PicturePtr give a picture back through WZFreePicture, so a test that returns early does not
// leak it.
struct PictureDeleter {
    void operator()(__JT_PICTURE_S__* p) const { jtplay::WZFreePicture(p); }
};
using PicturePtr = std::unique_ptr<__JT_PICTURE_S__, PictureDeleter>;

// Luma ramps, chroma varying smoothly in both directions.
inline PicturePtr GradientPicture(int w, int h) {
    PicturePtr p(jtplay::picture_alloc(w, h));
    auto& d = p->dec;
    // Luma runs from 16 in the first column to 235 in the last; a width of 5 gives 16, 70, 125,
    // 180, 235. The max keeps a width of 1 from dividing by zero, and rows are stepped by stride
    // because it may exceed the width.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] = uint8_t(16 + (x * 219) / std::max(1, w - 1));
    const int cw = jtplay::chroma_width(w), ch = jtplay::chroma_height(h);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // U rises from 40 to 210 down the picture and V falls from 220 to 40 across it, so
            // swapped planes or axes change the colours.
            d.u[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t(40 + (y * 170) / std::max(1, ch - 1));
            d.v[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t(220 - (x * 180) / std::max(1, cw - 1));
        }
    return p;
}

// One flat colour per quadrant (even sizes).
inline PicturePtr QuadrantPicture(int w, int h, const uint8_t yuv[4][3]) {
    PicturePtr p(jtplay::picture_alloc(w, h));
    auto& d = p->dec;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Quadrants are numbered 0 and 1 in the upper half and 2 and 3 in the lower, left
            // before right. In an 8x8 picture x 5, y 2 gives 1.
            const int q = (y >= h / 2) * 2 + (x >= w / 2);
            d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] = yuv[q][0];
            // Each 2x2 block takes its chroma from its even corner. If half the width is odd, as
            // with 6, the block across the border gets the left quadrant's chroma.
            if (y % 2 == 0 && x % 2 == 0) {
                d.u[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] = yuv[q][1];
                d.v[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] = yuv[q][2];
            }
        }
    return p;
}

inline PicturePtr FlatPicture(int w, int h, uint8_t Y, uint8_t U, uint8_t V) {
    const uint8_t q[4][3] = {{Y, U, V}, {Y, U, V}, {Y, U, V}, {Y, U, V}};
    return QuadrantPicture(w, h, q);
}

inline float Bilinear(const uint8_t* plane, int stride, int pw, int ph, float s, float t) {
    // Texel centres lie at half positions: with 4 texels, s = 0.25 gives u = 0.5, midway between
    // texels 0 and 1.
    const float u = s * float(pw) - 0.5f, v = t * float(ph) - 0.5f;
    // At s = 0 u is -0.5, and floor gives -1 where a plain cast would give 0 and a negative
    // weight.
    const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
    const float fx = u - float(x0), fy = v - float(y0);
    auto at = [&](int x, int y) {
        // Neighbours outside the plane repeat the edge texel.
        x = std::clamp(x, 0, pw - 1);
        y = std::clamp(y, 0, ph - 1);
        return float(plane[size_t(y) * size_t(stride) + size_t(x)]);
    };
    const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
    const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return (top * (1 - fy) + bottom * fy) / 255.0f;
}

// Clamping comes first, because a value above 1 would otherwise wrap in the byte.
inline uint8_t ToByte(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The shader's conversion of one texel position (texture coordinates s, t).
inline void ShaderRgb(const __JT_DEC_FRAME_S__& d, float s, float t, uint8_t out[3]) {
    const int cw = jtplay::chroma_width(d.width), ch = jtplay::chroma_height(d.height);
    const float y = Bilinear(d.y, d.y_stride, d.width, d.height, s, t);
    // Byte 128 is slightly above 0.5 after division by 255, so Y, U and V of 128 give 129, 127,
    // 129 and not an even grey.
    const float u = Bilinear(d.u, d.uv_stride, cw, ch, s, t) - 0.5f;
    const float v = Bilinear(d.v, d.uv_stride, cw, ch, s, t) - 0.5f;
    out[0] = ToByte(y + 1.403f * v);
    out[1] = ToByte(y - 0.344f * u - 0.714f * v);
    out[2] = ToByte(y + 1.770f * u);
}

// Reference RGBA image of a picture drawn over a whole view of the picture's size.
inline std::vector<uint8_t> ShaderReference(const __JT_DEC_FRAME_S__& d) {
    std::vector<uint8_t> out(size_t(d.width) * size_t(d.height) * 4);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            uint8_t* p = &out[(size_t(y) * size_t(d.width) + size_t(x)) * 4];
            // Sampling at pixel centres hits luma texels exactly but blends chroma: at width 4, x
            // = 1 mixes chroma columns 0 and 1 by 0.75 and 0.25.
            ShaderRgb(d, (float(x) + 0.5f) / float(d.width), (float(y) + 0.5f) / float(d.height), p);
            p[3] = 255;
        }
    return out;
}

// Points into the caller's vector, so it is valid only while that vector lives and keeps its
// storage. Coordinates are not checked.
inline const uint8_t* Px(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
}

// The tolerance is inclusive and applies to each colour channel separately; alpha is not compared.
inline bool Near(const uint8_t* a, const uint8_t* b, int tol) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tol)
            return false;
    return true;
}

}  // namespace player_test
