// Captured pictures keep the contrast of their source: an MJPEG picture (full range, moved into
// limited range for display) captures as ffmpeg turns the same 4:2:0 picture into RGB; H.264 and
// H.265 pictures capture with the full-range matrix over ffmpeg's yuv420p decode, as before.
#include "player_media.h"

#include "JTPlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace capture_range_test {

namespace {

struct Captured {
    std::mutex mutex;
    std::vector<uint8_t> first;  // B, G, R rows of the first picture
};

void on_capture(const uint8_t* data, int length, uint64_t, void* user)
{
    auto* c = static_cast<Captured*>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->first.empty() && data != nullptr && length > 0)
        c->first.assign(data, data + length);
}

// Full-range BT.601 over an I420 picture, B, G, R per pixel.
std::vector<uint8_t> jpeg_matrix_bgr(const std::string& i420, int w, int h)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> out;
    if (i420.size() < size_t(w * h + 2 * cw * ch))
        return out;
    const auto* y = reinterpret_cast<const uint8_t*>(i420.data());
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + cw * ch;
    out.resize(size_t(w) * size_t(h) * 3);
    auto c = [](double x) { return uint8_t(std::lround(std::clamp(x, 0.0, 255.0))); };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const double Y = y[r * w + x], U = u[(r / 2) * cw + x / 2] - 128.0, V = v[(r / 2) * cw + x / 2] - 128.0;
            uint8_t* p = &out[(size_t(r) * size_t(w) + size_t(x)) * 3];
            p[0] = c(Y + 1.772 * U);
            p[1] = c(Y - 0.344136 * U - 0.714136 * V);
            p[2] = c(Y + 1.402 * V);
        }
    return out;
}

struct RangeCase {
    const char* clip;
    bool ffmpeg_rgb;  // the reference is ffmpeg's own RGB of the picture (else the full-range matrix)
};

class CaptureRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CaptureRange, FirstPictureMatchesTheReference)
{
    const RangeCase k = GetParam();
    const playtest::Clip c = playtest::clip(k.clip);
    if (c.path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    Captured got;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(6);
    ASSERT_EQ(JTPlaySetCapturePictureCallback(h, 3, &on_capture, &got), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    auto frames = playtest::cut_frames(c);
    for (auto& f : frames)
        JTPlayInputNetFrame(h, f.head(), int(f.bytes.size()));
    JTPlayInputNetFrame(h, nullptr, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(got.mutex);
            if (!got.first.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no picture captured";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);

    const std::string decode = "ffmpeg -nostdin -loglevel error -i '" + c.path + "' -frames:v 1 -f rawvideo ";
    std::vector<uint8_t> ref;
    if (k.ffmpeg_rgb) {
        // Through the 4:2:0 picture the player shows (ffmpeg's own conversion), then to RGB.
        const std::string bgr = playtest::run(decode + "-vf format=yuv420p -pix_fmt bgr24 -");
        ref.assign(bgr.begin(), bgr.end());
    } else {
        ref = jpeg_matrix_bgr(playtest::run(decode + "-pix_fmt yuv420p -"), c.width, c.height);
    }
    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.first.size(), size_t(c.width) * size_t(c.height) * 3);
    ASSERT_EQ(ref.size(), got.first.size());
    double sum = 0;
    int darkest = 255, darkest_ref = 255;
    for (size_t i = 0; i < ref.size(); ++i) {
        sum += std::abs(int(got.first[i]) - int(ref[i]));
        darkest = std::min(darkest, int(got.first[i]));
        darkest_ref = std::min(darkest_ref, int(ref[i]));
    }
    const double mean = sum / double(ref.size());
    EXPECT_LE(mean, 1.5) << k.clip;
    EXPECT_LE(std::abs(darkest - darkest_ref), 3) << k.clip << ": darkest value " << darkest << ", reference " << darkest_ref;
}

INSTANTIATE_TEST_SUITE_P(Clips, CaptureRange,
                         ::testing::Values(RangeCase{"mjpeg420", true}, RangeCase{"mjpeg422", true},
                                           RangeCase{"h264_bf", false}, RangeCase{"h265", false}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.clip); });

}  // namespace
}  // namespace capture_range_test
