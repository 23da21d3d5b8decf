// The picture view drawn offscreen: RGB conversion on the render thread, drawing on the main
// thread when it processes the redraw request, OSD labels, user draw callback, zoom.
#include "CSafariRender.h"
#include "OffscreenViewHost.h"
#include "i420_reference.h"
#include "bounded_wait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace player_test;
using jtplay::OffscreenViewHost;

namespace {

// BT.601 limited range, as libyuv's I420 conversion; chroma taken per 2 x 2 block.
void Bt601(const __JT_DEC_FRAME_S__& d, int x, int y, uint8_t out[3]) {
    // Studio-range luma is stretched to full range: 16 gives 0 and 235 gives about 255. Chroma is
    // centred on 128, so a grey pixel leaves all three channels equal to Y.
    const double Y = 1.164 * (d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] - 16);
    const double U = d.u[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
    const double V = d.v[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
    // Clamping comes before the cast, since saturated colours can leave 0 to 255 and a uint8_t
    // cannot hold such a value.
    auto c = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
    out[0] = c(Y + 1.596 * V);
    out[1] = c(Y - 0.391 * U - 0.813 * V);
    out[2] = c(Y + 2.018 * U);
}

class PictureView : public ::testing::Test {
protected:
    // The renderer takes the host's raw pointer, so the host is made first. ASSERT_NE returns from
    // the enclosing function, which therefore has to be void.
    void Make(int w, int h) {
        host_ = std::make_unique<OffscreenViewHost>(w, h);
        render_ = std::make_unique<CSafariRender>(host_.get(), false);
        ASSERT_NE(render_->View(), nullptr);
        w_ = w;
        h_ = h;
    }
    // The render thread converts; the picture appears when the main thread redraws.
    int ShowFromRenderThread(__JT_PICTURE_S__* p) {
        // Starts at a value other than 0, so a result of 0 can only come from UpdateBase.
        int r = 1;
        // The lambda captures r and p by reference. Joining before the return keeps both alive for
        // the thread and makes r readable here.
        testwait::bounded_thread([&] {
            bool flag = false;
            r = render_->UpdateBase(p, flag);
        }).join();
        return r;
    }
    // Handling one event can post another, so the queue is pumped several times rather than once.
    void RunMainThread() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    jtplay::GLSurface* Surface() { return render_->View()->Surface(); }
    std::vector<uint8_t> Read() { return OffscreenViewHost::ReadPixels(Surface()); }
    const uint8_t* At(const std::vector<uint8_t>& px, int x, int y) { return Px(px, w_, x, y); }

    // Members are destroyed in reverse order, so render_ goes before the host it points to. Keep
    // host_ declared first.
    std::unique_ptr<OffscreenViewHost> host_;
    std::unique_ptr<CSafariRender> render_;
    int w_ = 0, h_ = 0;
};

TEST_F(PictureView, PictureMatchesBt601Conversion) {
    Make(320, 180);
    auto pic = GradientPicture(320, 180);
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    EXPECT_EQ(OffscreenViewHost::Swaps(Surface()), 0u);  // nothing drawn before the main thread runs
    RunMainThread();
    EXPECT_EQ(OffscreenViewHost::Swaps(Surface()), 1u);
    auto px = Read();
    // Mismatches are counted and checked once at the end, as an expectation for each of the 57600
    // pixels could flood the log.
    int bad = 0;
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
            uint8_t ref[3];
            Bt601(pic->dec, x, y, ref);
            bad += !Near(At(px, x, y), ref, 3);
        }
    EXPECT_EQ(bad, 0);
}

// Both pictures are handed over before the main thread processes events, so the two redraw
// requests must end in a single swap that shows the later picture.
TEST_F(PictureView, OnlyTheLastOfTwoPicturesIsDrawn) {
    Make(64, 64);
    auto dark = FlatPicture(64, 64, 40, 128, 128);
    auto light = FlatPicture(64, 64, 200, 128, 128);
    ASSERT_EQ(ShowFromRenderThread(dark.get()), 0);
    ASSERT_EQ(ShowFromRenderThread(light.get()), 0);
    RunMainThread();
    EXPECT_EQ(OffscreenViewHost::Swaps(Surface()), 1u);
    // Neutral chroma makes red equal to scaled luma: 1.164 * (200 - 16) is about 214. The dark
    // picture would give about 28, far outside the tolerance of 3.
    EXPECT_NEAR(At(Read(), 32, 32)[0], int(1.164 * (200 - 16)), 3);
}

TEST_F(PictureView, PaddedStrideShowsWithoutSkew) {
    Make(128, 72);
    auto packed = GradientPicture(128, 72);
    // Rows are 192 bytes for 128 luma pixels and 96 bytes for 64 chroma samples, so the padding of
    // each row stays zero. These vectors own the planes that the padded picture points into and
    // must outlive its use.
    std::vector<uint8_t> y(size_t(192) * 72), u(size_t(96) * 36), v(size_t(96) * 36);
    for (int r = 0; r < 72; ++r)
        std::memcpy(&y[size_t(r) * 192], packed->dec.y + size_t(r) * 128, 128);
    for (int r = 0; r < 36; ++r) {
        std::memcpy(&u[size_t(r) * 96], packed->dec.u + size_t(r) * 64, 64);
        std::memcpy(&v[size_t(r) * 96], packed->dec.v + size_t(r) * 64, 64);
    }
    PicturePtr padded(jtplay::picture_alloc(128, 72));
    padded->dec.y = y.data();
    padded->dec.u = u.data();
    padded->dec.v = v.data();
    padded->dec.y_stride = 192;
    padded->dec.uv_stride = 96;
    ASSERT_EQ(ShowFromRenderThread(padded.get()), 0);
    RunMainThread();
    auto px = Read();
    // Row 0 would look right even if the stride were ignored; the error grows with each row, so
    // the middle and last rows are the ones that reveal it.
    for (int yy : {0, 35, 71})
        for (int x : {0, 64, 127}) {
            uint8_t ref[3];
            Bt601(packed->dec, x, yy, ref);
            EXPECT_TRUE(Near(At(px, x, yy), ref, 3)) << x << "," << yy;
        }
}

// With the aspect kept, a 200 x 100 picture in a 200 x 200 view is drawn 100 rows high with bars
// of (200 - 100) / 2 = 50 rows. Picture row 10 thus lands on view row 60, and row 90 on row 140.
TEST_F(PictureView, AspectBarsAndZoomThroughTheProjection) {
    Make(200, 200);
    render_->RenderActualProportion(1);
    const uint8_t q[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    auto pic = QuadrantPicture(200, 100, q);
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    auto px = Read();
    EXPECT_LT(At(px, 100, 10)[0] + At(px, 100, 10)[1] + At(px, 100, 10)[2], 5);  // bar
    uint8_t tl[3], br[3];
    Bt601(pic->dec, 10, 10, tl);
    Bt601(pic->dec, 190, 90, br);
    EXPECT_TRUE(Near(At(px, 10, 60), tl, 3));
    EXPECT_TRUE(Near(At(px, 190, 140), br, 3));
    // The right half of the picture: from the next draw on it fills the view.
    render_->RenderActualProportion(0);
    // The arguments here are left, right, top, bottom, unlike JTPlayAdjustViewArea, which takes
    // left, top, right, bottom. The window is x 100 to 200 and y 0 to 100.
    render_->AdjustViewArea(100, 200, 0, 100);
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    px = Read();
    uint8_t tr[3];
    Bt601(pic->dec, 150, 10, tr);
    // The 100 x 100 window is enlarged twice, so view pixel (5, 5) shows about picture pixel (102,
    // 2). The reference taken at (150, 10) works because both lie in the upper right quadrant,
    // which must be one colour.
    EXPECT_TRUE(Near(At(px, 5, 5), tr, 3));
    EXPECT_TRUE(Near(At(px, 195, 195), br, 3));
}

// The callback is registered with null pointers, so it reports through globals. The test zeroes
// g_calls before showing its picture.
int g_calls = 0;
void* g_ctx = nullptr;
uint32_t g_args[4];
void DrawFun(void* ctx, uint32_t w, uint32_t h, void*, uint32_t x, uint32_t y) {
    ++g_calls;
    g_ctx = ctx;
    g_args[0] = w;
    g_args[1] = h;
    g_args[2] = x;
    g_args[3] = y;
    // The context is current: the callback can draw.
    glDisable(GL_TEXTURE_2D);
    glColor3f(1, 0, 0);
    glBegin(GL_QUADS);
    glVertex2f(0, 0);
    glVertex2f(10, 0);
    glVertex2f(10, 10);
    glVertex2f(0, 10);
    glEnd();
    glEnable(GL_TEXTURE_2D);
}

// A 100 x 100 picture keeps its size in a 200 x 100 view, which leaves (200 - 100) / 2 = 50
// columns on each side and no rows above. The callback gets the view's size and then these
// margins.
TEST_F(PictureView, DrawCallbackGetsContextAndMargins) {
    Make(200, 100);
    render_->RenderActualProportion(1);
    ASSERT_EQ(render_->RegisterDrawFun(DrawFun, nullptr, nullptr), 0);
    auto pic = FlatPicture(100, 100, 128, 128, 128);
    g_calls = 0;
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    EXPECT_EQ(g_calls, 1);
    EXPECT_NE(g_ctx, nullptr);
    EXPECT_EQ(g_args[0], 200u);
    EXPECT_EQ(g_args[1], 100u);
    EXPECT_EQ(g_args[2], 50u);
    EXPECT_EQ(g_args[3], 0u);
    auto px = Read();
    // Its square sits at the lower left (the projection's origin).
    EXPECT_EQ(At(px, 2, 97)[0], 255);
    // Row 97 from the top is row 2 from the bottom, inside the 10 x 10 square. Zero green tells
    // red from a white or grey pixel.
    EXPECT_EQ(At(px, 2, 97)[1], 0);
}

// right and bottom are edges, not sizes, so each label comes out 190 wide and 30 high. Fields left
// unset are zero, which makes the text pure red.
__osd_info_t Osd(const char* text, int left, int top) {
    __osd_info_t o{};
    std::strcpy(o.font_name, "Open Sans");
    o.font_size = 14;
    o.red = 255;
    o.left = left;
    o.top = top;
    o.right = left + 190;
    o.bottom = top + 30;
    std::strcpy(o.text, text);
    return o;
}

TEST_F(PictureView, OsdLabelsFollowTheTable) {
    Make(320, 240);
    auto pic = FlatPicture(320, 240, 100, 128, 128);
    render_->SetOsdString(1, Osd("first", 10, 10));
    render_->SetOsdString(7, Osd("seven", 20, 50));
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    // The labels are keyed by OSD number, not by position: two entries, under 1 and 7. The size is
    // asserted first, because indexing a missing key could create an empty entry.
    auto labels = OffscreenViewHost::Labels(Surface());
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[1].text, "first");
    EXPECT_EQ(labels[1].width, 190);
    EXPECT_EQ(labels[1].height, 30);
    EXPECT_EQ(labels[1].red, 255);
    EXPECT_EQ(labels[7].y, 50);
    EXPECT_FALSE(render_->View()->CheckForText());
    // Same place, new text: the label keeps the old text.
    render_->SetOsdString(1, Osd("second", 10, 10));
    render_->RemoveOsdstring(7);
    EXPECT_TRUE(render_->View()->CheckForText());
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    labels = OffscreenViewHost::Labels(Surface());
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[1].text, "first");
    // After remove and set, the new text shows.
    render_->RemoveOsdstring(1);
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    EXPECT_TRUE(OffscreenViewHost::Labels(Surface()).empty());
    render_->SetOsdString(1, Osd("second", 10, 10));
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    EXPECT_EQ(OffscreenViewHost::Labels(Surface())[1].text, "second");
    // A resize takes every label out; the next draw places them again with their texts.
    render_->SetOsdString(1, Osd("third", 10, 10));
    // Without the resize, the label standing at the same place would keep "second", just as
    // "first" was kept above.
    host_->Resize(400, 300);
    EXPECT_TRUE(OffscreenViewHost::Labels(Surface()).empty());
    ASSERT_EQ(ShowFromRenderThread(pic.get()), 0);
    RunMainThread();
    EXPECT_EQ(OffscreenViewHost::Labels(Surface())[1].text, "third");
}

TEST_F(PictureView, SafariRenderRefusesOverlays) {
    Make(64, 64);
    jt_rect r{0, 0, 1, 1};
    jt_color c{1, 1, 1};
    EXPECT_EQ(render_->DrawLine(&r, 1), -1);
    EXPECT_EQ(render_->SetColor(&c), -1);
    EXPECT_FALSE(render_->WindowInZoomStatus());
    EXPECT_EQ(render_->FishSetMode(6), -1);
    EXPECT_EQ(render_->UploadPictureFromMemory("not a png", 9), 1);
    bool flag = false;
    // A null picture is refused with -1, and it is passed straight from the test thread since
    // nothing gets converted.
    EXPECT_EQ(render_->UpdateBase(nullptr, flag), -1);
}

}  // namespace
