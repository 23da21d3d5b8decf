// Fish-eye drawing offscreen and read back: the plain picture, the de-warp of a PTZ view against
// the same mapping computed on the CPU here, the overlay view's crop, and each layout against a
// reviewed reference image.
#include "CAppleRender.h"
#include "CSafariRender.h"
#include "OffscreenViewHost.h"
#include "fisheye/FishLayoutStore.h"
#include "fisheye/fishEye.h"
#include "core/global_config.h"
#include "i420_reference.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace player_test;
using jtplay::OffscreenViewHost;

namespace {

// The fish-eye shaders' YUV conversion (other coefficients than the overlay view's).
void FishRgb(const __JT_DEC_FRAME_S__& d, float s, float t, uint8_t out[3]) {
    const int cw = jtplay::chroma_width(d.width), ch = jtplay::chroma_height(d.height);
    const float y = Bilinear(d.y, d.y_stride, d.width, d.height, s, t);
    const float u = Bilinear(d.u, d.uv_stride, cw, ch, s, t) - 0.5f;
    const float v = Bilinear(d.v, d.uv_stride, cw, ch, s, t) - 0.5f;
    out[0] = ToByte(y + 1.13983f * v);
    out[1] = ToByte(y - 0.39465f * u - 0.58060f * v);
    out[2] = ToByte(y + 2.03211f * u);
}

// A fish-eye-like test picture: a bright disc of smooth colour on black.
PicturePtr DiscPicture(int side) {
    PicturePtr p = GradientPicture(side, side);
    auto& d = p->dec;
    const float r = side / 2.0f;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float dx = x + 0.5f - r, dy = y + 0.5f - r;
            if (dx * dx + dy * dy > r * r)
                d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] = 16;
        }
    return p;
}

class FishEyeView : public ::testing::Test {
protected:
    void MakeSafari(int w, int h) {
        host_ = std::make_unique<OffscreenViewHost>(w, h);
        safari_ = std::make_unique<CSafariRender>(host_.get(), true);
        ASSERT_NE(safari_->FishView(), nullptr) << "no OpenGL 3.2 core surface";
        w_ = w;
        h_ = h;
    }
    int Show(__JT_PICTURE_S__* p) {
        bool flag = false;
        return safari_->UpdateBase(p, flag);
    }
    std::vector<uint8_t> Read() { return OffscreenViewHost::ReadPixels(safari_->FishView()->Surface()); }

    std::unique_ptr<OffscreenViewHost> host_;
    std::unique_ptr<CSafariRender> safari_;
    int w_ = 0, h_ = 0;
};

TEST_F(FishEyeView, WithoutCorrectionThePictureFillsTheView) {
    MakeSafari(200, 120);
    auto pic = GradientPicture(200, 120);
    ASSERT_EQ(Show(pic.get()), 0);
    const auto px = Read();
    const auto ref = ShaderReference(pic->dec);
    int bad = 0;
    for (int y = 0; y < h_; y += 3)
        for (int x = 0; x < w_; x += 3)
            bad += !Near(Px(px, w_, x, y), Px(ref, w_, x, y), 2);
    EXPECT_EQ(bad, 0);
}

TEST_F(FishEyeView, PlainCircularPictureOfTypeZero) {
    MakeSafari(160, 160);
    auto pic = GradientPicture(160, 160);
    ASSERT_EQ(safari_->FishSetMode(0), 0);
    ASSERT_EQ(Show(pic.get()), 0);
    const auto px = Read();
    int bad = 0;
    for (int y = 1; y < h_; y += 7)
        for (int x = 1; x < w_; x += 7) {
            uint8_t want[3];
            FishRgb(pic->dec, (x + 0.5f) / w_, (y + 0.5f) / h_, want);
            if (!Near(Px(px, w_, x, y), want, 3) && bad++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << int(Px(px, w_, x, y)[0]) << " want " << int(want[0]);
        }
    EXPECT_EQ(bad, 0);
}

// Model-0 PTZ view in mount 0, as the de-warping shader places each hemisphere vertex, written
// out here with plain trigonometry: position = Ortho * T(0,0,-1) * Rx(base 180) * S(zoom) applied
// to (2 tan a' cos b, 2 tan a' sin b, 0); texture = Rz(pan) * Ry(tilt) * Map.
struct Sample {
    float clip_x, clip_y, s, t;
};
Sample PtzVertex(int i, int j, float pan, float tilt, float zoom) {
    const double pi = 3.1415925;
    const double a = i / 100.0 * pi / 2 * 5 / 6, b = (j - 50) * 2 / 100.0 * pi, a1 = 1.2 * a;
    const double px = 2 * std::tan(a1) * std::cos(b), py = 2 * std::tan(a1) * std::sin(b);
    Sample s{};
    s.clip_x = float(zoom * px);
    s.clip_y = float(-zoom * py);  // a half turn about x
    const double mx = std::sin(b) * std::sin(a) / 0.966, my = std::cos(b) * std::sin(a) / 0.966, mz = std::cos(a);
    const double rt = tilt * M_PI / 180, rp = pan * M_PI / 180;
    // Ry(tilt): x' = cos*x - sin*z, z' = sin*x + cos*z
    const double x1 = std::cos(rt) * mx - std::sin(rt) * mz, y1 = my;
    // Rz(pan): x'' = cos*x - sin*y, y'' = sin*x + cos*y
    const double x2 = std::cos(rp) * x1 - std::sin(rp) * y1, y2 = std::sin(rp) * x1 + std::cos(rp) * y1;
    s.s = float((x2 + 1) / 2);
    s.t = float(1 - (y2 + 1) / 2);
    return s;
}

TEST_F(FishEyeView, PtzViewDewarpMatchesTheCpuMapping) {
    MakeSafari(300, 300);
    auto pic = GradientPicture(256, 256);
    ASSERT_EQ(safari_->FishSetMode(6), 0);
    ASSERT_EQ(Show(pic.get()), 0);  // applies type 6
    ASSERT_EQ(Show(pic.get()), 0);
    const auto px = Read();
    // View 0 of type 6: bottom left cell (0, 0, 0.502, 0.502), pan -45, tilt 30, zoom 1.
    const int vw = int(0.502f * 300), vh = vw;
    int checked = 0, bad = 0;
    for (int i = 2; i <= 40; i += 3)
        for (int j = 0; j < 100; j += 7) {
            const Sample s = PtzVertex(i, j, -45, 30, 1);
            if (std::fabs(s.clip_x) > 0.9f || std::fabs(s.clip_y) > 0.9f || s.s < 0.02f || s.s > 0.98f ||
                s.t < 0.02f || s.t > 0.98f)
                continue;
            const float fx = (s.clip_x + 1) / 2 * vw, fy = (s.clip_y + 1) / 2 * vh;
            const int x = int(fx), y_from_bottom = int(fy);
            const int row = h_ - 1 - y_from_bottom;
            uint8_t want[3];
            FishRgb(pic->dec, s.s, s.t, want);
            ++checked;
            if (!Near(Px(px, w_, x, row), want, 8) && bad++ < 5)
                ADD_FAILURE() << "vertex " << i << "," << j << " at " << x << "," << row << ": "
                              << int(Px(px, w_, x, row)[0]) << " " << int(Px(px, w_, x, row)[1]) << " "
                              << int(Px(px, w_, x, row)[2]) << " want " << int(want[0]) << " " << int(want[1])
                              << " " << int(want[2]);
        }
    EXPECT_GT(checked, 20);
    EXPECT_EQ(bad, 0);
}

TEST_F(FishEyeView, ControlWithoutCorrectionFailsAndDragTurnsTheView) {
    MakeSafari(200, 200);
    _FISH_CONTROL_REQ_S_ req{};
    req.s32Kind = 1;
    EXPECT_EQ(safari_->FishControl(&req), -1);
    auto pic = DiscPicture(128);
    ASSERT_EQ(safari_->FishSetMode(6), 0);
    ASSERT_EQ(Show(pic.get()), 0);
    const auto before = Read();
    req.mouse.s32Event = 2;
    req.mouse.fX = 0.25f;
    req.mouse.fY = 0.75f;
    EXPECT_EQ(safari_->FishControl(&req), 1);
    req.mouse.s32Event = 0;
    req.mouse.fX = 0.35f;
    EXPECT_EQ(safari_->FishControl(&req), 1);
    req.mouse.s32Event = 3;
    EXPECT_EQ(safari_->FishControl(&req), 1);
    ASSERT_EQ(Show(pic.get()), 0);
    const auto after = Read();
    int changed = 0;
    for (int y = 110; y < 200; y += 4)
        for (int x = 0; x < 95; x += 4)
            changed += !Near(Px(before, w_, x, y), Px(after, w_, x, y), 4);
    EXPECT_GT(changed, 10);
}

// Layout pictures against the reviewed images in tests/player/fisheye/ref (FISHEYE_WRITE_REFS=1
// writes them anew for review).
TEST_F(FishEyeView, EachLayoutMatchesItsReviewedImage) {
    const int kSide = 192;
    const int types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 27, 29, 30, 31};
    auto pic = DiscPicture(256);
    const bool write = std::getenv("FISHEYE_WRITE_REFS") != nullptr;
    for (int type : types) {
        MakeSafari(kSide, kSide);
        ASSERT_EQ(safari_->FishSetMode(type), 0);
        ASSERT_EQ(Show(pic.get()), 0);
        ASSERT_EQ(Show(pic.get()), 0);
        const auto px = Read();
        QImage img(px.data(), kSide, kSide, kSide * 4, QImage::Format_RGBA8888);
        const QString path = QString(JT_FISHEYE_REF_DIR) + "/type_" + QString::number(type) + ".png";
        if (write) {
            ASSERT_TRUE(img.save(path)) << path.toStdString();
            continue;
        }
        QImage ref(path);
        ASSERT_FALSE(ref.isNull()) << "missing reference " << path.toStdString();
        ref = ref.convertToFormat(QImage::Format_RGBA8888);
        ASSERT_EQ(ref.width(), kSide);
        int bad = 0;
        for (int y = 0; y < kSide; ++y) {
            const uint8_t* r = ref.constScanLine(y);
            for (int x = 0; x < kSide; ++x)
                bad += !Near(Px(px, kSide, x, y), r + x * 4, 12);
        }
        // A few edge pixels may round differently between Mesa versions.
        EXPECT_LT(bad, kSide * kSide / 200) << "type " << type;
        safari_.reset();
    }
}

// After a touch the PTZ views' outlines (markers in 9-view layouts) show on the overview in the
// views' colours, and the selected view gets a frame.
TEST_F(FishEyeView, TouchShowsOutlinesOnTheOverview) {
    const auto count_colour = [](const std::vector<uint8_t>& px, int w, int x0, int y0, int x1, int y1,
                                 const uint8_t want[3]) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += Near(Px(px, w, x, y), want, 10);
        return n;
    };
    const uint8_t red[3] = {255, 0, 0}, green[3] = {0, 255, 0};
    for (int type : {11, 12, 8}) {
        MakeSafari(300, 300);
        auto pic = FlatPicture(128, 128, 100, 128, 128);  // grey: no pure red or green of its own
        ASSERT_EQ(safari_->FishSetMode(type), 0);
        ASSERT_EQ(Show(pic.get()), 0);
        auto px = Read();
        EXPECT_EQ(count_colour(px, w_, 0, 0, w_, h_, red), 0) << type;
        _FISH_CONTROL_REQ_S_ req{};
        req.s32Kind = 1;
        req.mouse.s32Event = 2;
        // Press inside view 1 (bottom row, middle cell for 9 views; bottom right for 4 views).
        req.mouse.fX = type == 12 ? 0.5f : 0.75f;
        req.mouse.fY = type == 12 ? 0.9f : 0.9f;
        ASSERT_EQ(safari_->FishControl(&req), 1);
        req.mouse.s32Event = 3;
        safari_->FishControl(&req);
        ASSERT_EQ(Show(pic.get()), 0);
        px = Read();
        EXPECT_GT(count_colour(px, w_, 0, 0, w_, h_, red), 10) << type;   // view 0's outline
        EXPECT_GT(count_colour(px, w_, 0, 0, w_, h_, green), 10) << type; // view 1's outline and frame
        safari_.reset();
    }
}

TEST_F(FishEyeView, CaptureReadsRowsRoundedUpToFourPixels) {
    MakeSafari(641, 100);
    jtplay::SurfaceLock lock(safari_->FishView()->Surface());
    ASSERT_TRUE(lock);
    glBindFramebuffer(GL_FRAMEBUFFER, safari_->FishView()->Surface()->DefaultFramebuffer());
    for (int type : {6, 0}) {
        FISHEYE_HANDLE h = fishEyeCreate();
        const jtFISH_INTRIC_PARA_S para{{1, 1, 1, 0}, 0};
        ASSERT_TRUE(fishEyeInit(h, &para, nullptr, type));
        ASSERT_TRUE(fishEyeSetSource(h, 0, 0, 0, safari_->FishView()->Surface()->DefaultFramebuffer()));
        jtFISH_OUT_INFO_S out{};
        out.bSnap = true;
        const jtFISH_RENDER_RANGE_S range{0, 0, 641, 100};
        ASSERT_TRUE(fishEyeCorrect(h, nullptr, &out, &range));
        EXPECT_NE(out.stFishImgOut[0].pDataAddr[0], nullptr) << type;
        EXPECT_EQ(out.stFishImgOut[0].width[0], 644) << type;
        EXPECT_EQ(out.stFishImgOut[0].width[1], 644) << type;
        EXPECT_EQ(out.stFishImgOut[0].height[0], 100) << type;
        fishEyeRealese(&h, nullptr);
    }
}

// While the lens rotation is set, only the hemisphere is drawn, into the init-angle rectangle
// (window pixels from the top left).
TEST_F(FishEyeView, InitAngleDrawsTheHemisphereIntoItsRectangle) {
    MakeSafari(200, 200);
    jtplay::SurfaceLock lock(safari_->FishView()->Surface());
    ASSERT_TRUE(lock);
    const GLuint fbo = safari_->FishView()->Surface()->DefaultFramebuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    GLuint tex[3];
    glGenTextures(3, tex);
    const std::vector<uint8_t> luma(64 * 64, 200), chroma(32 * 32, 128);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, i ? 32 : 64, i ? 32 : 64, 0, GL_RED, GL_UNSIGNED_BYTE,
                     i ? chroma.data() : luma.data());
    }
    FISHEYE_HANDLE h = fishEyeCreate();
    const jtFISH_INTRIC_PARA_S para{{1, 1, 1, 0}, 0};
    ASSERT_TRUE(fishEyeInit(h, &para, nullptr, 6));
    ASSERT_TRUE(fishEyeSetSource(h, tex[0], tex[1], tex[2], fbo));
    jtFISHEYE_INITANGLE_S ia{};
    ia.u8State = 1;
    ia.fX = 20;
    ia.fY = 10;
    ia.fW = 80;
    ia.fH = 80;
    ASSERT_TRUE(fishSetInitAngle(h, &ia));
    const jtFISH_RENDER_RANGE_S range{0, 0, 200, 200};
    ASSERT_TRUE(fishEyeCorrect(h, nullptr, nullptr, &range));
    std::vector<uint8_t> rgb(200 * 200 * 3);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 200, 200, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    // Rows of the read-back run from the bottom: the rectangle covers rows 110 to 189.
    const auto at = [&](int x, int row_from_bottom) { return &rgb[size_t(row_from_bottom * 200 + x) * 3]; };
    EXPECT_GT(at(60, 150)[1], 150);  // grey of luma 200 in the centre of the hemisphere
    EXPECT_LT(at(150, 50)[1], 5);    // black outside
    EXPECT_LT(at(60, 60)[1], 5);
    fishEyeRealese(&h, nullptr);
    glDeleteTextures(3, tex);
}

TEST(FishEyeOverlay, OverlayViewCropsAndKeepsTheLayoutPerDevice) {
    char tmpl[] = "/tmp/fishviewXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    jtplay::global_config::instance().more_info = dir;
    FishLayoutStore::Reset();
    {
        OffscreenViewHost host(240, 240);
        CAppleRender render(&host, false);
        ASSERT_NE(render.View(), nullptr);
        render.SetFishEyeKey("cam", 2);
        EXPECT_EQ(render.FishControl(nullptr), -1);
        ASSERT_EQ(render.FishSetMode(6), 0);
        auto pic = GradientPicture(320, 240);  // cropped to 240 x 240 from column 40
        bool flag = false;
        ASSERT_EQ(render.UpdateBase(pic.get(), flag), 0);
        _FISH_CONTROL_REQ_S_ req{};
        req.s32Kind = 1;
        req.mouse.s32Event = 4;  // double-click on view 3 (top right)
        req.mouse.fX = 0.75f;
        req.mouse.fY = 0.25f;
        EXPECT_EQ(render.FishControl(&req), 0);
        ASSERT_EQ(render.UpdateBase(pic.get(), flag), 0);
        // View 3 now fills the view: the centre pixel is its de-warp of the crop, not black.
        const auto px = OffscreenViewHost::ReadPixels(render.View()->Surface());
        EXPECT_GT(int(Px(px, 240, 120, 120)[0]) + Px(px, 240, 120, 120)[1] + Px(px, 240, 120, 120)[2], 30);
        // Correction off: the plain picture with the aspect viewport again.
        ASSERT_EQ(render.FishSetMode(41), 0);
        auto plain = GradientPicture(240, 240);
        ASSERT_EQ(render.UpdateBase(plain.get(), flag), 0);
        const auto back = OffscreenViewHost::ReadPixels(render.View()->Surface());
        const auto ref = ShaderReference(plain->dec);
        int bad = 0;
        for (int y = 0; y < 240; y += 5)
            for (int x = 0; x < 240; x += 5)
                bad += !Near(Px(back, 240, x, y), Px(ref, 240, x, y), 2);
        EXPECT_EQ(bad, 0);
    }  // the view goes: the layout is saved
    FishLayoutStore::Reset();
    const auto stored = FishLayoutStore::Lookup("cam", 2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->eCombType, 6u);
    EXPECT_EQ(stored->stView[3].bFull, 1);
    std::remove((dir + "/fisheye_param.txt").c_str());
    rmdir(dir.c_str());
    jtplay::global_config::instance().more_info.clear();
    FishLayoutStore::Reset();
}

}  // namespace
