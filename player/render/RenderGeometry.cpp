/*
 * Turns a zoom window and an aspect mode into drawing geometry in two independent ways: as a
 * source and a destination rectangle, or, for the zoom alone, as a matrix that scales and shifts
 * vertices. Neither function keeps state, and with zoom off both show the whole picture.
 */
#include "render/RenderGeometry.h"

namespace jtplay {

void RenderGeometry::PicRectAndBltRect(int32_t W, int32_t H, const ZoomState& zoom, int32_t aspect_mode,
                                       RECT& pic, RECT& blt, const RECT& view) {
    pic = RECT{0, 0, W, H};
    if (W == 0 || H == 0)
        return;
    if (zoom.active) {
        // Each bound is checked alone, and an unusable one keeps the picture's edge: with W 1920,
        // left 480 and right 300 give 480 to 1920.
        const RECT& z = zoom.window;
        if (z.left > 0 && z.left < W)
            pic.left = z.left;
        if (z.right > pic.left && z.right < W)
            pic.right = z.right;
        if (z.top > 0 && z.top < H)
            pic.top = z.top;
        if (z.bottom > pic.top && z.bottom < H)
            pic.bottom = z.bottom;
    }
    // 64 bits keep the cross products below from overflowing.
    const int64_t c = int64_t(pic.right) - pic.left;
    const int64_t d = int64_t(pic.bottom) - pic.top;
    blt = view;
    const int64_t m = int64_t(view.right) - view.left;
    const int64_t n = int64_t(view.bottom) - view.top;
    auto cut_height = [&](int64_t e) {
        blt.top += int32_t(e / 2);
        blt.bottom -= int32_t(e / 2);
    };
    auto cut_width = [&](int64_t e) {
        blt.left += int32_t(e / 2);
        blt.right -= int32_t(e / 2);
    };
    switch (aspect_mode) {
    case kAspect16x9:
        // True for a view narrower than 16:9: 1600x1200 gives 14400 < 19200, so the height loses
        // 1200 - 900 = 300, 150 at each end.
        if (m * 9 < n * 16)
            cut_height(n - m * 9 / 16);
        else
            cut_width(m - n * 16 / 9);
        break;
    case kAspect4x3:
        if (m * 3 < n * 4)
            cut_height(n - m * 3 / 4);
        else
            cut_width(m - n * 4 / 3);
        break;
    case kAspectPicture:
        // c and d are positive: each bound is taken only when it leaves a non-empty part.
        if (d * m < c * n)
            cut_height(n - d * m / c);
        else
            cut_width(m - c * n / d);
        break;
    default:
        break;
    }
}

std::array<float, 16> RenderGeometry::ZoomTransform(int32_t W, int32_t H, const ZoomState& zoom) {
    std::array<float, 16> t{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const RECT& z = zoom.window;
    // An empty window would divide by zero; it shows the whole picture instead.
    if (!zoom.active || W <= 0 || H <= 0 || z.right <= z.left || z.bottom <= z.top)
        return t;
    const float w = float(W), h = float(H);
    // With W 1920 and a window from 960 to 1920, sx is 2 and the horizontal shift 2 * (1920 - 960
    // - 1920) / 1920 = -1, so clip x 0 to 1 becomes -1 to 1.
    const float sx = w / float(z.right - z.left);
    const float sy = h / float(z.bottom - z.top);
    t[0] = sx;
    t[5] = sy;
    // Translation sits in the last column; stored column-major, that is elements 12 and 13.
    t[12] = sx * (w - float(z.left) - float(z.right)) / w;
    // The sign is opposite to the horizontal shift because picture rows count downwards while clip
    // y grows upwards.
    t[13] = sy * (float(z.top) + float(z.bottom) - h) / h;
    return t;
}

}  // namespace jtplay
