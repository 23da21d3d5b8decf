// The overlay view drawn offscreen and read back: the YUV shader, aspect viewport, zoom
// transform and overlay primitives against pixels computed on the CPU.
#include "CAppleRender.h"
#include "OffscreenViewHost.h"
#include "i420_reference.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

using namespace player_test;
using jtplay::OffscreenViewHost;

namespace {

// Runs a test's drawing inside the SDK-wrapper draw callback, as the SDK wrapper does.
struct OverlayHook {
    // May be empty, in which case the callback draws nothing and only the picture is shown.
    std::function<void()> draw;
    // Static so that it fits a plain callback pointer; the hook itself comes back through the user
    // argument given at registration.
    static void Call(void*, void* user) {
        auto* self = static_cast<OverlayHook*>(user);
        if (self->draw)
            self->draw();
    }
};

// A test calls Make, may set hook_.draw, then calls Show and reads the result with Read and At.
// The hook runs within Show, so its lambdas can capture the test's locals by reference as long as
// those outlive the last Show.
class OverlayView : public ::testing::Test {
protected:
    void Make(int w, int h) {
        host_ = std::make_unique<OffscreenViewHost>(w, h);
        render_ = std::make_unique<CAppleRender>(host_.get(), false);
        ASSERT_NE(render_->View(), nullptr) << "no OpenGL 3.2 core surface";
        render_->SetSdkwrapperDrawCallback(&OverlayHook::Call, &hook_);
        w_ = w;
        h_ = h;
    }
    // Returns UpdateBase's result, 0 for a drawn picture and -1 for a refused one; the flag it
    // also wants is dropped.
    int Show(__JT_PICTURE_S__* p) {
        bool flag = false;
        return render_->UpdateBase(p, flag);
    }
    std::vector<uint8_t> Read() { return OffscreenViewHost::ReadPixels(render_->View()->Surface()); }
    const uint8_t* At(const std::vector<uint8_t>& px, int x, int y) { return Px(px, w_, x, y); }

    std::unique_ptr<OffscreenViewHost> host_;
    // Declared after host_ and so destroyed before it, because it was built on a raw pointer to
    // the host.
    std::unique_ptr<CAppleRender> render_;
    OverlayHook hook_;
    // At uses w_ to find a row in the read-back, so a test that resizes the host must update both
    // values itself.
    int w_ = 0, h_ = 0;
};

// Picture and view have the same size, so the comparison involves no scaling and a tolerance of 2
// is enough.
TEST_F(OverlayView, PictureMatchesShaderReference) {
    Make(640, 360);
    auto pic = GradientPicture(640, 360);
    ASSERT_EQ(Show(pic.get()), 0);
    auto px = Read();
    auto ref = ShaderReference(pic->dec);
    ASSERT_EQ(px.size(), ref.size());
    // Counts each mismatch, but only the first five are reported one by one, which keeps a total
    // failure readable.
    int bad = 0;
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x)
            if (!Near(At(px, x, y), Px(ref, w_, x, y), 2) && bad++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(At(px, x, y)[0]) << " "
                              << int(At(px, x, y)[1]) << " " << int(At(px, x, y)[2]) << " want "
                              << int(Px(ref, w_, x, y)[0]) << " " << int(Px(ref, w_, x, y)[1]) << " "
                              << int(Px(ref, w_, x, y)[2]);
    EXPECT_EQ(bad, 0);
}

TEST_F(OverlayView, PaddedStridesAndOddSizesAreReadThroughTheirStrides) {
    Make(321, 181);
    auto packed = GradientPicture(321, 181);
    // The same picture with rows padded to 384 (luma) and 192 (chroma) bytes.
    const int ys = 384, cs = 192, cw = jtplay::chroma_width(321), ch = jtplay::chroma_height(181);
    // The padding bytes get fixed values unrelated to the picture, so a row read at the wrong
    // pitch shows up as wrong pixels.
    std::vector<uint8_t> y(size_t(ys) * 181, 0xEE), u(size_t(cs) * size_t(ch), 0x11), v(size_t(cs) * size_t(ch), 0x22);
    for (int r = 0; r < 181; ++r)
        std::memcpy(&y[size_t(r) * ys], packed->dec.y + size_t(r) * 321, 321);
    for (int r = 0; r < ch; ++r) {
        std::memcpy(&u[size_t(r) * cs], packed->dec.u + size_t(r) * size_t(cw), size_t(cw));
        std::memcpy(&v[size_t(r) * cs], packed->dec.v + size_t(r) * size_t(cw), size_t(cw));
    }
    // The allocated picture only lends its frame header: its planes are pointed at the three
    // vectors, which are declared earlier and so outlive it.
    PicturePtr padded(jtplay::picture_alloc(321, 181));
    padded->dec.y = y.data();
    padded->dec.u = u.data();
    padded->dec.v = v.data();
    padded->dec.y_stride = ys;
    padded->dec.uv_stride = cs;
    ASSERT_EQ(Show(padded.get()), 0);
    auto px = Read();
    auto ref = ShaderReference(packed->dec);
    int bad = 0;
    for (int yy = 0; yy < h_; ++yy)
        for (int x = 0; x < w_; ++x)
            bad += !Near(At(px, x, yy), Px(ref, w_, x, yy), 2);
    EXPECT_EQ(bad, 0);
    // A stride shorter than a row is refused.
    padded->dec.y_stride = 100;
    // A luma row needs 321 bytes, so a stride of 100 would make rows overlap.
    EXPECT_EQ(Show(padded.get()), -1);
    padded->dec.y = nullptr;
    EXPECT_EQ(Show(padded.get()), -1);
}

// One display mode and the rows the picture should cover: top is the first picture row, bottom the
// first row after it.
struct AspectCase {
    int mode;
    int top, bottom;  // picture rows in the 1000 x 1000 view
};

// OverlayView already derives from testing::Test, so only the parameter interface is added.
class OverlayAspect : public OverlayView, public ::testing::WithParamInterface<AspectCase> {};

TEST_P(OverlayAspect, FullHdInSquareViewHasItsBars) {
    Make(1000, 1000);
    ASSERT_EQ(render_->RenderActualProportion(GetParam().mode), 0);
    auto pic = FlatPicture(1920, 1080, 180, 128, 128);  // light grey
    ASSERT_EQ(Show(pic.get()), 0);
    auto px = Read();
    const int top = GetParam().top, bottom = GetParam().bottom;
    // The left edge, middle and right edge are probed, so a bar at either side would fail too.
    for (int x : {0, 500, 999}) {
        // For rows 219 to 781 this expects light at 219, 500 and 780, then dark at 218, 0, 781 and
        // 999, which pins both edges to the exact row.
        for (int y : {top, (top + bottom) / 2, bottom - 1})
            EXPECT_GT(At(px, x, y)[0], 150) << "row " << y;
        // Mode 0 has no bars, and top - 1 would index row -1.
        if (top > 0) {
            EXPECT_LT(At(px, x, top - 1)[0], 5);
            EXPECT_LT(At(px, x, 0)[0], 5);
        }
        if (bottom < 1000) {
            EXPECT_LT(At(px, x, bottom)[0], 5);
            EXPECT_LT(At(px, x, 999)[0], 5);
        }
    }
}

// Mode 1 keeps 16:9: 1000 * 1080 / 1920 is 562.5 rows, leaving 218.75 on each side, hence 219 and
// 781. Mode 2 gives 750 rows, a 4:3 shape, with bars of 125. Mode 3 gives the same rows as mode 1
// for this picture.
INSTANTIATE_TEST_SUITE_P(Modes, OverlayAspect,
                         ::testing::Values(AspectCase{0, 0, 1000}, AspectCase{1, 219, 781}, AspectCase{2, 125, 875},
                                           AspectCase{3, 219, 781}));

TEST_F(OverlayView, AspectFollowsPictureSizeChange) {
    Make(400, 400);
    ASSERT_EQ(render_->RenderActualProportion(1), 0);
    auto wide = FlatPicture(400, 200, 180, 128, 128);
    // At full width the picture is 200 rows high, rows 100 to 299, so row 20 lies in the upper
    // bar.
    ASSERT_EQ(Show(wide.get()), 0);
    EXPECT_LT(At(Read(), 200, 20)[0], 5);
    // A square picture afterwards fills the square view: no stale bars.
    auto square = FlatPicture(200, 200, 180, 128, 128);
    // Neither the mode nor the view size has changed, so the viewport has to be worked out again
    // from the new picture size alone.
    ASSERT_EQ(Show(square.get()), 0);
    EXPECT_GT(At(Read(), 200, 20)[0], 150);
}

TEST_F(OverlayView, ZoomShowsTheChosenQuarter) {
    Make(320, 180);
    const uint8_t q[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    auto pic = QuadrantPicture(640, 360, q);
    ASSERT_EQ(Show(pic.get()), 0);
    auto whole = Read();
    // The expected colours come from the unzoomed view, which shows the picture at half size: view
    // pixel 40,40 is picture pixel 80,80, well inside the top left quadrant. Both pointers look
    // into whole, which must stay alive.
    const uint8_t* tl = At(whole, 40, 40);
    const uint8_t* br = At(whole, 280, 140);
    // AdjustViewArea takes left, right, top, bottom.
    render_->AdjustViewArea(0, 320, 0, 180);
    ASSERT_EQ(Show(pic.get()), 0);
    auto zoomed = Read();
    for (int x : {4, 160, 315})
        for (int y : {4, 90, 175})
            EXPECT_TRUE(Near(At(zoomed, x, y), tl, 3)) << x << "," << y;
    // Still counted on the full picture, so a new area replaces the earlier one and is not applied
    // on top of it.
    render_->AdjustViewArea(320, 640, 180, 360);
    ASSERT_EQ(Show(pic.get()), 0);
    auto zoomed2 = Read();
    EXPECT_TRUE(Near(At(zoomed2, 10, 10), br, 3));
    EXPECT_TRUE(Near(At(zoomed2, 310, 170), br, 3));
}

TEST_F(OverlayView, LinesRectanglesAndBlending) {
    Make(200, 100);
    auto pic = FlatPicture(200, 100, 126, 128, 128);  // mid grey: about 126 in each channel
    // Starts at 1, which no call is expected to return, so a hook that never ran fails the check.
    int results[4] = {1, 1, 1, 1};
    hook_.draw = [&] {
        jt_color red{1, 0, 0};
        results[0] = render_->SetColor(&red);
        // Rectangles are left, top, right, bottom as fractions of the view. In 200 x 100 this one
        // covers columns 0 to 99 and rows 0 to 49, so pixel 99,49 below is its last corner.
        jt_rect solid{0.0f, 0.0f, 0.5f, 0.5f};
        results[1] = render_->DrawSolidRect(&solid, 1, 1.0f);
        jt_color blue{0, 0, 1};
        render_->SetColor(&blue);
        jt_rect half{0.5f, 0.5f, 1.0f, 1.0f};
        results[2] = render_->DrawSolidRect(&half, 1, 0.5f);
        jt_color green{0, 1, 0};
        render_->SetColor(&green);
        jt_rect outline{0.1f, 0.6f, 0.4f, 0.9f};
        results[3] = render_->DrawRect(&outline, 1);
    };
    ASSERT_EQ(Show(pic.get()), 0);
    for (int r : results)
        EXPECT_EQ(r, 0);
    auto px = Read();
    const uint8_t red[3] = {255, 0, 0};
    EXPECT_TRUE(Near(At(px, 10, 10), red, 0));
    EXPECT_TRUE(Near(At(px, 99, 49), red, 0));
    // Half blue over grey.
    const uint8_t blend[3] = {63, 63, 190};
    EXPECT_TRUE(Near(At(px, 150, 75), blend, 3)) << int(At(px, 150, 75)[0]) << " " << int(At(px, 150, 75)[2]);
    // The outline's inside keeps the picture; its edges are green.
    EXPECT_TRUE(Near(At(px, 50, 75), At(px, 10, 95), 2));
    // The left edge lies at 0.1 * 200 = 20, on the border between two pixels, so the line may land
    // on either side; one pure green pixel from 18 to 22 is enough.
    int green_on_left_edge = 0;
    for (int x = 18; x <= 22; ++x)
        green_on_left_edge += At(px, x, 75)[1] == 255 && At(px, x, 75)[0] == 0;
    EXPECT_GE(green_on_left_edge, 1);
}

TEST_F(OverlayView, ManyLinesAreAllDrawn) {
    Make(300, 100);
    auto pic = FlatPicture(300, 100, 0, 128, 128);  // black
    std::vector<jt_rect> lines;
    for (int i = 0; i < 150; ++i) {  // more than the 64 a fixed store of 256 floats holds
        const float x = (float(i) * 2 + 0.5f) / 300.0f;
        lines.push_back(jt_rect{x, 0.0f, x, 1.0f});
    }
    int result = 1;
    hook_.draw = [&] {
        jt_color white{1, 1, 1};
        render_->SetColor(&white);
        result = render_->DrawLine(lines.data(), int(lines.size()));
    };
    ASSERT_EQ(Show(pic.get()), 0);
    EXPECT_EQ(result, 0);
    auto px = Read();
    // 63 and 64 are the last line within such a store and the first beyond it; 149 is the very
    // last.
    for (int i : {0, 63, 64, 100, 149})
        EXPECT_GT(At(px, i * 2, 50)[0], 200) << "line " << i;
    // Column 1 lies between the first two lines and shows that they are drawn apart, not as one
    // filled area.
    EXPECT_LT(At(px, 1, 50)[0], 30);
    // Too many in one call is refused, not cut.
    std::vector<jt_rect> huge(size_t(MacRenderImplView::kMaxPrimitives) + 1, jt_rect{0, 0, 1, 1});
    hook_.draw = [&] { result = render_->DrawLine(huge.data(), int(huge.size())); };
    // The refusal stays with the overlay call: the frame around it is still drawn and Show returns
    // 0.
    ASSERT_EQ(Show(pic.get()), 0);
    EXPECT_EQ(result, -1);
}

// The calls come straight from the test and not from the hook, so no draw is in progress and each
// must return -1.
TEST_F(OverlayView, OverlayCallsOutsideTheDrawAreRefused) {
    Make(64, 64);
    jt_rect r{0, 0, 1, 1};
    EXPECT_EQ(render_->DrawLine(&r, 1), -1);
    EXPECT_EQ(render_->DrawSolidRect(&r, 1, 0.5f), -1);
    EXPECT_EQ(render_->DrawPicture(1, &r, 1.0f), -1);
    EXPECT_EQ(render_->DrawText("x", &r), -1);
    EXPECT_EQ(render_->DrawHollowCircle(&r, 1), -1);
    EXPECT_FALSE(render_->WindowInZoomStatus());
}

// Stands in for a PNG decoder: the four input bytes are themselves the colour, and other lengths
// count as undecodable.
bool FakeRgbaDecoder(const uint8_t* data, int32_t length, jtplay::SlotImage& out) {
    if (length != 4)
        return false;
    // A 2 x 2 picture of the given RGBA colour.
    out.block.reset(new uint8_t[16]);
    for (int i = 0; i < 4; ++i)
        std::memcpy(out.block.get() + i * 4, data, 4);
    out.pixels = out.block.get();
    out.width = out.height = 2;
    out.stride = 8;
    out.channels = 4;
    out.has_alpha = true;
    return true;
}

TEST_F(OverlayView, PictureOverlayUploadsOnlyWhenAlphaChanges) {
    // The decoder is set for the class, not for one renderer, so it must be in place before the
    // upload below and is taken out again at the end for later tests.
    CBaseRender::SetPngDecoder(FakeRgbaDecoder);
    Make(100, 100);
    const char white[4] = {char(255), char(255), char(255), char(255)};
    const int slot = render_->UploadPictureFromMemory(white, 4);
    ASSERT_EQ(slot, 1);
    auto pic = FlatPicture(100, 100, 0, 128, 128);
    float alpha = 0.5f;
    int result = 1;
    hook_.draw = [&] {
        jt_rect r{0.0f, 0.0f, 0.5f, 1.0f};
        result = render_->DrawPicture(slot, &r, alpha);
    };
    ASSERT_EQ(Show(pic.get()), 0);
    EXPECT_EQ(result, 0);
    EXPECT_NEAR(At(Read(), 25, 50)[0], 128, 3);  // white at half alpha over black
    EXPECT_LT(At(Read(), 75, 50)[0], 5);
    ASSERT_EQ(Show(pic.get()), 0);
    // Two frames at the same alpha share one upload; the change to 1.0 afterwards costs the
    // second.
    EXPECT_EQ(render_->View()->PictureUploads(), 1u);
    alpha = 1.0f;
    ASSERT_EQ(Show(pic.get()), 0);
    EXPECT_EQ(render_->View()->PictureUploads(), 2u);
    EXPECT_GT(At(Read(), 25, 50)[0], 250);
    // A new picture in a freed slot is shown, not the old texture.
    EXPECT_EQ(render_->DeletePicture(slot), 0);
    const char red[4] = {char(255), 0, 0, char(255)};
    ASSERT_EQ(render_->UploadPictureFromMemory(red, 4), slot);
    ASSERT_EQ(Show(pic.get()), 0);
    auto px = Read();
    EXPECT_GT(At(px, 25, 50)[0], 250);
    EXPECT_LT(At(px, 25, 50)[1], 5);
    // Empty or undecodable slots are refused.
    hook_.draw = [&] {
        jt_rect r{0, 0, 1, 1};
        result = render_->DrawPicture(5, &r, 1.0f);
    };
    ASSERT_EQ(Show(pic.get()), 0);
    EXPECT_EQ(result, -1);
    CBaseRender::SetPngDecoder(nullptr);
}

// A GL context can be current on only one thread at a time, so each Show must let go of it before
// returning, or the read on the test's thread and the next draw would fail. Joining each thread
// keeps the draws in turn.
TEST_F(OverlayView, DrawsFromAnyThreadInTurn) {
    Make(64, 64);
    auto grey = FlatPicture(64, 64, 126, 128, 128);
    auto white = FlatPicture(64, 64, 255, 128, 128);
    int r1 = 1, r2 = 1;
    testwait::bounded_thread([&] { r1 = Show(grey.get()); }).join();
    EXPECT_NEAR(At(Read(), 32, 32)[0], 127, 3);
    testwait::bounded_thread([&] { r2 = Show(white.get()); }).join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_GT(At(Read(), 32, 32)[0], 250);
}

TEST_F(OverlayView, ReshapeMovesTheViewport) {
    Make(200, 200);
    ASSERT_EQ(render_->RenderActualProportion(1), 0);
    auto pic = FlatPicture(200, 100, 180, 128, 128);
    ASSERT_EQ(Show(pic.get()), 0);
    // The 2:1 picture takes rows 50 to 149 of the square view, so row 10 is bar.
    EXPECT_LT(At(Read(), 100, 10)[0], 5);
    // At 400 x 100 the height limits the picture to 200 columns, 100 to 299: column 10 turns into
    // bar and row 10 into picture. The change shows with the next Show.
    host_->Resize(400, 100);
    w_ = 400;
    h_ = 100;
    ASSERT_EQ(Show(pic.get()), 0);
    auto px = Read();
    EXPECT_GT(At(px, 200, 10)[0], 150);
    EXPECT_LT(At(px, 10, 50)[0], 5);  // bars left and right now
    EXPECT_GT(At(px, 110, 50)[0], 150);
}

}  // namespace

namespace {

TEST_F(OverlayView, StartUpLogLinesUntilTheFirstDrawnPicture) {
    std::vector<std::string> lines;
    // The sink is shared by the class and captures lines by reference, so it has to be removed
    // before lines goes out of scope.
    CAppleRender::SetLogSink([&](const char* l) { lines.emplace_back(l); });
    Make(32, 32);
    auto good = FlatPicture(32, 32, 100, 128, 128);
    PicturePtr bad(jtplay::picture_alloc(32, 32));
    bad->dec.y = nullptr;  // refused by the view
    bad->head.channel = 5;
    good->head.channel = 5;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Show(bad.get()), -1);
    EXPECT_EQ(Show(good.get()), 0);
    EXPECT_EQ(Show(good.get()), 0);
    // Even a refused picture logs nothing once one has been drawn.
    EXPECT_EQ(Show(bad.get()), -1);
    CAppleRender::SetLogSink(nullptr);
    // Three refused pictures and the first good one log two lines each; the last two calls add
    // none.
    ASSERT_EQ(lines.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[size_t(2 * i)], "===dravo opengles channel:5, begin");
        // Pairs 0 to 2 belong to the refused pictures and end in -1; pair 3 is the first drawn one
        // and ends in 0.
        EXPECT_EQ(lines[size_t(2 * i + 1)], std::string("===dravo opengles channel:5, end, ret:") + (i < 3 ? "-1" : "0"));
    }
}

}  // namespace
