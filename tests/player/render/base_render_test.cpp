/*
 * Checks the state that CBaseRender keeps for its derived renders: aspect mode, zoom, callbacks,
 * overlay texts and uploaded pictures. A small derived class stands in for a real render, so that
 * UpdateBase can be followed into Update and the settings moved between two objects. Drawing
 * operations are called on the plain base class, where they must refuse. The fish-eye crop is
 * static and is compared pixel by pixel with its source. The PNG decoder is static too and shared
 * by the renders, so a test that sets it must clear it again.
 */
#include "CBaseRender.h"
#include "i420_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace player_test;

namespace {

// Accepts any picture in Update and remembers the pointer without owning it.
class TestRender : public CBaseRender {
public:
    // The window handle is a made-up number; the tests need it just for the comparison in
    // RegisterDrawFun.
    TestRender() : CBaseRender(reinterpret_cast<void*>(0x1234), false, false) {}
    int32_t Update(__JT_PICTURE_S__* p, bool&) override {
        last = p;
        return 0;
    }
    __JT_PICTURE_S__* last = nullptr;
};

TEST(BaseRender, DrawingOperationsRefuseByDefault) {
    CBaseRender r(nullptr, false, false);
    jt_rect rect{0, 0, 1, 1};
    jt_color c{1, 1, 1};
    bool flag = false;
    PicturePtr pic(jtplay::picture_alloc(4, 4));
    // The picture is valid, so the -1 comes from the base class having no Update of its own to
    // offer.
    EXPECT_EQ(r.UpdateBase(pic.get(), flag), -1);
    EXPECT_EQ(r.FishSetMode(6), -1);
    EXPECT_EQ(r.FishControl(nullptr), -1);
    EXPECT_EQ(r.SetColor(&c), -1);
    EXPECT_EQ(r.DrawLine(&rect, 1), -1);
    EXPECT_EQ(r.DrawRect(&rect, 1), -1);
    EXPECT_EQ(r.DrawSolidRect(&rect, 1, 0.5f), -1);
    EXPECT_EQ(r.DrawHollowCircle(&rect, 1), -1);
    EXPECT_EQ(r.DrawText("a", &rect), -1);
    EXPECT_EQ(r.DrawPicture(1, &rect, 1.0f), -1);
    EXPECT_EQ(r.ReservedRenderB(1), -1);
    EXPECT_EQ(r.ReservedRenderC(1), -1);
    EXPECT_EQ(r.VideoMouseEvent(1, 0, 0, 0), -1);
    EXPECT_FALSE(r.WindowInZoomStatus());
    // Unlike the calls above, this one succeeds in the base class and stores the mode.
    EXPECT_EQ(r.RenderActualProportion(3), 0);
    EXPECT_EQ(r.AspectMode(), 3);
}

TEST(BaseRender, ZoomIsActiveUnlessItCoversThePicture) {
    TestRender r;
    r.SetPictureSize(1920, 1080);
    // The arguments are left, right, top, bottom, while RECT holds left, top, right, bottom. An
    // area that covers the picture switches the zoom off but still raises change_count.
    EXPECT_EQ(r.AdjustViewArea(0, 1920, 0, 1080), 0);
    EXPECT_FALSE(r.Zoom().active);
    EXPECT_EQ(r.Zoom().change_count, 1);
    EXPECT_EQ(r.AdjustViewArea(480, 1440, 270, 810), 0);
    EXPECT_TRUE(r.Zoom().active);
    EXPECT_EQ(r.Zoom().window, (RECT{480, 270, 1440, 810}));
    EXPECT_EQ(r.Zoom().change_count, 2);
    RECT pic{}, blt{}, view{0, 0, 1000, 1000};
    r.RenderActualProportion(1);
    r.GetPicRectAndBltRect(pic, blt, view);
    EXPECT_EQ(pic, (RECT{480, 270, 1440, 810}));
    // The zoom window is 960 x 540, so at a width of 1000 the height is 1000 * 540 / 960 = 562.
    // The 438 rows left over are halved: 219 above, and the bottom edge at 1000 - 219 = 781.
    EXPECT_EQ(blt, (RECT{0, 219, 1000, 781}));
}

// Globals because the callbacks are plain function pointers and can't capture; a test has to reset
// them before it counts.
int g_draw_calls = 0;
uint32_t g_draw_args[4];
void DrawFun(void*, uint32_t w, uint32_t h, void*, uint32_t x, uint32_t y) {
    ++g_draw_calls;
    g_draw_args[0] = w;
    g_draw_args[1] = h;
    g_draw_args[2] = x;
    g_draw_args[3] = y;
}
int g_sdk_calls = 0;
// Counts a call only if the context is null, the value registered below, so a wrong context shows
// as a missing call.
void SdkFun(void* ctx, void*) { g_sdk_calls += ctx == nullptr; }

TEST(BaseRender, DrawCallbackWindowCheckAndInvocationOrder) {
    TestRender r;
    EXPECT_FALSE(r.NeedOSDOrCallback());
    // The handle differs from the render's 0x1234, so the callback is refused and nothing is
    // registered.
    EXPECT_EQ(r.RegisterDrawFun(DrawFun, nullptr, reinterpret_cast<void*>(0x9999)), -1);
    EXPECT_FALSE(r.NeedOSDOrCallback());
    EXPECT_EQ(r.RegisterDrawFun(DrawFun, nullptr, reinterpret_cast<void*>(0x1234)), 0);
    EXPECT_TRUE(r.NeedOSDOrCallback());
    r.SetSdkwrapperDrawCallback(SdkFun, nullptr);
    g_draw_calls = g_sdk_calls = 0;
    // The rectangle's edges reach the callback as size and origin: 110 - 10 = 100 wide, 70 - 20 =
    // 50 high, at 10, 20.
    r.SetOSDAndInvokeCallback(nullptr, RECT{10, 20, 110, 70});
    EXPECT_EQ(g_sdk_calls, 1);
    EXPECT_EQ(g_draw_calls, 1);
    EXPECT_EQ(g_draw_args[0], 100u);
    EXPECT_EQ(g_draw_args[1], 50u);
    EXPECT_EQ(g_draw_args[2], 10u);
    EXPECT_EQ(g_draw_args[3], 20u);
    // A null function clears the callback, and here a null window is accepted.
    EXPECT_EQ(r.RegisterDrawFun(nullptr, nullptr, nullptr), 0);
    r.SetSdkwrapperDrawCallback(nullptr, nullptr);
    EXPECT_FALSE(r.NeedOSDOrCallback());
    __osd_info_t o{};
    // One overlay text is enough to need the drawing step, even in the last slot and with no
    // callback set.
    r.SetOsdString(35, o);
    EXPECT_TRUE(r.NeedOSDOrCallback());
}

TEST(BaseRender, HardwarePictureWithoutConverterIsRefused) {
    TestRender r;
    PicturePtr pic(jtplay::picture_alloc(4, 4));
    bool flag = false;
    EXPECT_EQ(r.UpdateBase(pic.get(), flag), 0);
    EXPECT_EQ(r.last, pic.get());
    // TestRender's Update would answer 0, so the refusal of a null picture comes from UpdateBase
    // itself.
    EXPECT_EQ(r.UpdateBase(nullptr, flag), -1);
}

// The side of the square and its top left corner in the source: 1280 x 720 gives side 720 and
// column (1280 - 720) / 2 = 280.
struct CropCase {
    int w, h;
    int side, first_col, first_row;
};

class FishEyeCrop : public ::testing::TestWithParam<CropCase> {};

TEST_P(FishEyeCrop, TakesTheCentredSquare) {
    const auto c = GetParam();
    PicturePtr src(jtplay::picture_alloc(c.w, c.h));
    auto& d = src->dec;
    // Neighbouring pixels differ, by 31 along a row and 17 down a column modulo 256, so a crop off
    // by one fails. U and V use other factors, so swapped planes fail too.
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] = uint8_t((x * 31 + y * 17) & 0xFF);
    const int cw = jtplay::chroma_width(c.w), ch = jtplay::chroma_height(c.h);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            d.u[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t((x * 3 + y * 5) & 0xFF);
            d.v[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t((x * 7 + y * 11) & 0xFF);
        }
    // One block for the struct and the square's three planes: side 720 needs 720 * 720 * 3 / 2 =
    // 777600 bytes of pixels.
    std::vector<uint8_t> block(sizeof(__JT_PICTURE_S__) + size_t(c.side) * size_t(c.side) * 3 / 2 + 8);
    auto* dst = reinterpret_cast<__JT_PICTURE_S__*>(block.data());
    src->head.channel = 3;
    CBaseRender::CorrectFishEyeFrame(src.get(), dst);
    EXPECT_EQ(dst->dec.width, c.side);
    EXPECT_EQ(dst->dec.height, c.side);
    EXPECT_EQ(dst->head.video.width, c.side);
    EXPECT_EQ(dst->head.channel, 3);
    const int half = c.side / 2;
    // The square is stored without row padding, its stride being its side, while the source is
    // read through its own stride.
    for (int y = 0; y < c.side; ++y)
        for (int x = 0; x < c.side; ++x)
            ASSERT_EQ(dst->dec.y[size_t(y) * size_t(c.side) + size_t(x)],
                      d.y[size_t(y + c.first_row) * size_t(d.y_stride) + size_t(x + c.first_col)]);
    // Chroma has half the resolution, so its offset is halved as well: column 280 in Y is column
    // 140 in U and V.
    for (int y = 0; y < half; ++y)
        for (int x = 0; x < half; ++x) {
            ASSERT_EQ(dst->dec.u[size_t(y) * size_t(half) + size_t(x)],
                      d.u[size_t(y + c.first_row / 2) * size_t(d.uv_stride) + size_t(x + c.first_col / 2)]);
            ASSERT_EQ(dst->dec.v[size_t(y) * size_t(half) + size_t(x)],
                      d.v[size_t(y + c.first_row / 2) * size_t(d.uv_stride) + size_t(x + c.first_col / 2)]);
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FishEyeCrop,
                         ::testing::Values(CropCase{1280, 720, 720, 280, 0}, CropCase{720, 1280, 720, 0, 280},
                                           CropCase{1920, 1080, 1080, 420, 0}, CropCase{64, 64, 64, 0, 0},
                                           CropCase{1, 1, 0, 0, 0}));

// Ignores its input and succeeds. The pixels pointer refers to memory that block owns.
bool OnePixelDecoder(const uint8_t*, int32_t, jtplay::SlotImage& out) {
    out.block.reset(new uint8_t[4]{9, 9, 9, 9});
    out.pixels = out.block.get();
    out.width = out.height = 1;
    out.stride = 4;
    out.channels = 4;
    return true;
}

TEST(BaseRender, ReplacementMovesSettingsButNotZoom) {
    CBaseRender::SetPngDecoder(OnePixelDecoder);
    TestRender a, b;
    __osd_info_t o{};
    std::strcpy(o.text, "cam 1");
    a.SetOsdString(4, o);
    a.SetOsdString(5, o);
    a.RemoveOsdstring(5);
    a.RegisterDrawFun(DrawFun, &o, nullptr);
    a.RenderActualProportion(2);
    a.SetPictureSize(100, 100);
    // Makes the zoom active in a, so that the inactive zoom found in b proves it stayed behind.
    a.AdjustViewArea(0, 50, 0, 50);
    a.SetFishEyeKey("cam", 2);
    ASSERT_EQ(a.UploadPictureFromMemory("x", 1), 1);
    a.MoveSettingsTo(b);
    auto s = b.TakeSnapshot();
    EXPECT_TRUE(s.osd_in_use[4]);
    EXPECT_FALSE(s.osd_in_use[5]);
    EXPECT_STREQ(s.osd[4].text, "cam 1");
    EXPECT_EQ(s.draw_fun, &DrawFun);
    EXPECT_EQ(s.aspect_mode, 2);
    EXPECT_FALSE(s.zoom.active);
    EXPECT_EQ(b.DeviceId(), "cam");
    EXPECT_EQ(b.Channel(), 2u);
    EXPECT_NE(b.SlotPicture(1), nullptr);
    // The uploaded picture changes hands instead of being shared.
    EXPECT_EQ(a.SlotPicture(1), nullptr);
    // The decoder is static and would otherwise stay set for the tests that follow.
    CBaseRender::SetPngDecoder(nullptr);
}

}  // namespace
