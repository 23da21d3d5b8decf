/*
 * Checks the pure arithmetic that places a picture in a view: which part of it is shown, where
 * that part lands, and the matrix that enlarges a zoom window. PicRectAndBltRect first settles the
 * picture part, then fits it into the view by the aspect mode. Results are whole pixels, so the
 * expected values depend on division rounding down.
 */
#include "RenderGeometry.h"

#include <gtest/gtest.h>

using jtplay::RenderGeometry;
using jtplay::ZoomState;

namespace {

struct AspectCase {
    int mode;
    RECT expected;
};

class AspectOf1080pIn1000Square : public ::testing::TestWithParam<AspectCase> {};

TEST_P(AspectOf1080pIn1000Square, GivesBlitRectangle) {
    RECT pic{}, blt{}, view{0, 0, 1000, 1000};
    RenderGeometry::PicRectAndBltRect(1920, 1080, ZoomState{}, GetParam().mode, pic, blt, view);
    EXPECT_EQ(pic, (RECT{0, 0, 1920, 1080}));
    EXPECT_EQ(blt, GetParam().expected);
}

// In a view 1000 wide, mode 3 uses 16:9, giving a height of 562 and edges 219 and 781. Mode 2 uses
// 4:3, giving 750 and edges 125 and 875. Mode 1 takes the picture's own proportion, here 16:9 too.
// Mode 0 and the unknown mode 7 fill the view.
INSTANTIATE_TEST_SUITE_P(Modes, AspectOf1080pIn1000Square,
                         ::testing::Values(AspectCase{0, {0, 0, 1000, 1000}}, AspectCase{3, {0, 219, 1000, 781}},
                                           AspectCase{2, {0, 125, 1000, 875}}, AspectCase{1, {0, 219, 1000, 781}},
                                           AspectCase{7, {0, 0, 1000, 1000}}));

TEST(RenderGeometry, WideViewCutsLeftAndRight) {
    RECT pic{}, blt{}, view{0, 0, 1600, 600};
    RenderGeometry::PicRectAndBltRect(640, 480, ZoomState{}, 1, pic, blt, view);
    // 600 * 640 / 480 = 800 wide, centred.
    EXPECT_EQ(blt, (RECT{400, 0, 1200, 600}));
    RenderGeometry::PicRectAndBltRect(640, 480, ZoomState{}, 3, pic, blt, view);
    // 600 * 16 / 9 = 1066, e = 534.
    EXPECT_EQ(blt, (RECT{267, 0, 1333, 600}));
}

TEST(RenderGeometry, ZeroPictureLeavesBlitUntouched) {
    RECT pic{}, blt{1, 2, 3, 4}, view{0, 0, 100, 100};
    RenderGeometry::PicRectAndBltRect(0, 720, ZoomState{}, 1, pic, blt, view);
    // The picture part is still reported, but without a proportion there is nothing to fit, so the
    // caller's rectangle stays.
    EXPECT_EQ(pic, (RECT{0, 0, 0, 720}));
    EXPECT_EQ(blt, (RECT{1, 2, 3, 4}));
}

TEST(RenderGeometry, ZoomWindowGivesPictureRectAndItsProportion) {
    const int W = 1920, H = 1080;
    ZoomState z{true, 1, RECT{W / 4, H / 4, 3 * W / 4, 3 * H / 4}};
    RECT pic{}, blt{}, view{0, 0, 1000, 1000};
    RenderGeometry::PicRectAndBltRect(W, H, z, 1, pic, blt, view);
    EXPECT_EQ(pic, (RECT{480, 270, 1440, 810}));
    EXPECT_EQ(blt, (RECT{0, 219, 1000, 781}));
}

TEST(RenderGeometry, ZoomBoundsOutsideThePictureKeepTheEdge) {
    ZoomState z{true, 1, RECT{-5, 0, 5000, 2000}};
    RECT pic{}, blt{}, view{0, 0, 100, 100};
    RenderGeometry::PicRectAndBltRect(640, 480, z, 0, pic, blt, view);
    // -5, 5000 and 2000 lie outside 640 x 480, so those edges fall back to the picture's own.
    EXPECT_EQ(pic, (RECT{0, 0, 640, 480}));
    // A right bound left of the left bound is ignored too.
    z.window = RECT{300, 100, 200, 50};
    RenderGeometry::PicRectAndBltRect(640, 480, z, 1, pic, blt, view);
    // Left 300 and top 100 are accepted; right 200 and bottom 50 lie before them, so 640 and 480
    // are used.
    EXPECT_EQ(pic, (RECT{300, 100, 640, 480}));
}

struct TransformCase {
    RECT window;
    float sx, sy, tx, ty;
};

class ZoomTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(ZoomTransform, MapsWindowOntoViewport) {
    const int W = 1920, H = 1080;
    const auto& c = GetParam();
    // The scale sits in elements 0 and 5, the shift in 12 and 13, which is column-major order.
    auto t = RenderGeometry::ZoomTransform(W, H, ZoomState{true, 1, c.window});
    EXPECT_FLOAT_EQ(t[0], c.sx);
    EXPECT_FLOAT_EQ(t[5], c.sy);
    EXPECT_FLOAT_EQ(t[12], c.tx);
    EXPECT_FLOAT_EQ(t[13], c.ty);
    EXPECT_FLOAT_EQ(t[10], 1.0f);
    EXPECT_FLOAT_EQ(t[15], 1.0f);
    // The window's corners land on the viewport's corners (clip y grows upwards, picture y down).
    auto clip_x = [&](float px) { return t[0] * (2 * px / W - 1) + t[12]; };
    auto clip_y = [&](float py) { return t[5] * (1 - 2 * py / H) + t[13]; };
    EXPECT_NEAR(clip_x(float(c.window.left)), -1.0f, 1e-5);
    EXPECT_NEAR(clip_x(float(c.window.right)), 1.0f, 1e-5);
    EXPECT_NEAR(clip_y(float(c.window.top)), 1.0f, 1e-5);
    EXPECT_NEAR(clip_y(float(c.window.bottom)), -1.0f, 1e-5);
}

// Half the picture each way gives scale 1920 / 960 = 2. For the top left window, x = 0 is -1 in
// clip space and becomes 2 * -1 + 1 = -1, while x = 960 is 0 and becomes 1.
INSTANTIATE_TEST_SUITE_P(Windows, ZoomTransform,
                         ::testing::Values(TransformCase{{480, 270, 1440, 810}, 2, 2, 0, 0},
                                           TransformCase{{0, 0, 960, 540}, 2, 2, 1, -1},
                                           TransformCase{{960, 540, 1920, 1080}, 2, 2, -1, 1}));

TEST(RenderGeometry, InactiveOrEmptyZoomIsIdentity) {
    const std::array<float, 16> id{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(RenderGeometry::ZoomTransform(640, 480, ZoomState{}), id);
    // An empty window divided by zero before; it now shows the whole picture.
    EXPECT_EQ(RenderGeometry::ZoomTransform(640, 480, ZoomState{true, 1, RECT{100, 100, 100, 200}}), id);
}

}  // namespace
