// The flat API: instance kinds, stale and null handles, the version text, the log file, flags,
// and the BMP pictures of the picture callback and the default picture.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "core/PlayLog.h"
#include "picture/BmpPicture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(JTPlayApi, KindsWithAClassGiveInstances)
{
    // Each kind is also called with a null argument or a path that doesn't exist, which must fail
    // cleanly and still leave the instance destroyable.
    for (unsigned kind : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(kind);
        EXPECT_NE(h, nullptr) << kind;
        EXPECT_EQ(JTPlayGetPosImage(h, nullptr), -1);
        EXPECT_EQ(JTPlayOpenPlayFile(h, "/nonexistent"), -1);
        EXPECT_EQ(JTPlayGetKeyFrameCount(h), 0);
        EXPECT_EQ(JTPlayCapturePictureEx(h, nullptr), -1);
        EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);
    }
    EXPECT_EQ(JTPlayCreatePlayInstance(5), nullptr);
    EXPECT_EQ(JTPlayCreatePlayInstance(8), nullptr);
    EXPECT_EQ(JTPlayCreatePlayInstanceEx(-1), nullptr);
}

TEST(JTPlayApi, NullAndStaleHandlesFail)
{
    // Destroyed at once, so the value is a handle that was valid but no longer names an instance.
    // Both it and null must be turned away by every call in the loop.
    JTPLAY_HANDLE stale = JTPlayCreatePlayInstance(2);
    JTPlayDestroyPlayInstance(stale);
    for (JTPLAY_HANDLE h : {static_cast<JTPLAY_HANDLE>(nullptr), stale}) {
        EXPECT_EQ(JTPlayStartPlay(h), -1);
        EXPECT_EQ(JTPlayStopPlay(h), -1);
        EXPECT_EQ(JTPlayInputNetFrame(h, nullptr, 0), -1);
        EXPECT_EQ(JTPlaySetPlayMode(h, 1), -1);
        EXPECT_EQ(JTPlayGetPlayMode(h), -1);
        EXPECT_EQ(JTPlaySetNetPlayBufNum(h, 300), -1);
        EXPECT_EQ(JTPlayGetFrameRate(h), -1);
        EXPECT_EQ(JTPlayDrawLine(h, nullptr, 1), -1);
        // From here the getters answer 0 and not -1, so a caller can't tell a bad handle from a
        // real zero by the result.
        EXPECT_EQ(JTPlayGetCurPlayedTime(h), 0u);
        EXPECT_EQ(JTPlayGetKeyFrameCount(h), 0);
        EXPECT_EQ(JTPlayWindowInZoomStatus(h), 0);
        EXPECT_EQ(JTPlayGetMute_s(h), 0);
        // Starting from 7 shows that both outputs are set to zero even though the call fails.
        uint64_t b = 7, e = 7;
        EXPECT_EQ(JTPlayGetPlayFileTimeRange(h, &b, &e), -1);
        EXPECT_EQ(b, 0u);
        EXPECT_EQ(e, 0u);
        // These two have no checked result; the test only needs them to return.
        JTPlayClearFlagEx(h, 0);
        JTPlayRenderActualProportion(h, 1);
    }
    EXPECT_EQ(JTPlayDestroyPlayInstance(stale), 0);  // twice: ignored
}

TEST(JTPlayApi, VersionText)
{
    char buf[32];
    // The fill makes stray writes visible. The text has 23 characters and its terminator sits at
    // index 23, so index 24 must still be 'x'.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(JTPlayGetSDKVesion(buf), 0);
    EXPECT_STREQ(buf, "1.UV_VERSION_MINOR.2.48");
    EXPECT_EQ(buf[24], 'x');
    EXPECT_EQ(JTPlayGetSDKVesion(nullptr), -1);
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(JTPlayApi, LogFileKeepsTheFirstUntilDeinit)
{
    const std::string dir = playtest::temp_dir();
    // Closes a log that an earlier test may have left open; otherwise one.log wouldn't be the
    // first.
    JTPlayDeinitPlayLib();
    JTPlayInitLog((dir + "/one.log").c_str());
    // Ignored while one.log is open, so "first" must land there. The same path is accepted after
    // the deinit below.
    JTPlayInitLog((dir + "/two.log").c_str());
    // Written without a line break and expected with one, while "second" brings its own and must
    // not get another.
    jtplay::PlayLog::Write("first %d", 1);
    JTPlayDeinitPlayLib();
    JTPlayInitLog((dir + "/two.log").c_str());
    jtplay::PlayLog::Write("second\n");
    JTPlayDeinitPlayLib();
    // Sets the library up again for the tests that follow in this process.
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string one = read_all(dir + "/one.log"), two = read_all(dir + "/two.log");
    EXPECT_NE(one.find("] first 1\n"), std::string::npos);
    EXPECT_EQ(one.find("second"), std::string::npos);
    EXPECT_NE(two.find("] second\n"), std::string::npos);
    EXPECT_EQ(two.find("\n\n"), std::string::npos);
    EXPECT_EQ(one[0], '[');
}

// Atomic, so the count stays right even if the callback arrives on another thread.
std::atomic<int> g_msg21{0};
void count21(unsigned int code, void*)
{
    if (code == 21)
        ++g_msg21;
}

TEST(JTPlayApi, ShortageMessageOncePerProcessUntilClearFlag)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    // The shortage and its message flag belong to the process, not the instance, so what earlier
    // tests left is cleared before counting.
    JTPlayClearFlag(1);
    g_msg21 = 0;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    JTPlaySetCallbackMessageEx(h, &count21, nullptr);
    CNetStreamPlay::s_lack_resource = 1;
    auto f = playtest::make_frame('I', 2, 1, 1, {0, 0, 0, 1, 0x65});
    // Input reports success during the shortage although the frame is dropped; the caller learns
    // of it only through message 21.
    EXPECT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    EXPECT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    EXPECT_EQ(g_msg21.load(), 1);
    EXPECT_EQ(JTPlayGetNetPlayBufNum(h), 0);  // not queued during a shortage
    JTPlayClearFlag(0);  // re-arms the message, the shortage stays
    EXPECT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    EXPECT_EQ(g_msg21.load(), 2);
    // Argument 1 lifts the shortage itself. Leaving it set would make later tests lose their
    // frames.
    JTPlayClearFlag(1);
    EXPECT_EQ(CNetStreamPlay::s_lack_resource.load(), 0);
    EXPECT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    // Four frames went in, but the three sent during the shortage were never queued, so only the
    // last one counts.
    EXPECT_EQ(JTPlayGetNetPlayBufNum(h), 1);
    JTPlayDestroyPlayInstance(h);
}

TEST(JTPlayApi, DestroyingAPlayingInstanceStopsItFirst)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    auto frames = playtest::cut_frames(c);
    for (int round = 0; round < 5; ++round) {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(1);
        // Declared before playback starts and alive until the round ends, so the pointer given to
        // the instance outlasts the destroy.
        int view = 0;
        JTPlaySetPlayWnd(h, &view);
        JTPlayStartPlay(h);
        for (auto& f : frames) {
            auto copy = f;
            JTPlayInputNetFrame(h, copy.head(), int(copy.bytes.size()));
        }
        // Waits of 0, 20, 40, 60 and 80 ms let the destroy hit playback at different stages, the
        // first right after the input.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
        EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);
        EXPECT_EQ(JTPlayStartPlay(h), -1);
    }
}

// BMP in and out.
std::vector<uint8_t> bmp_of(int w, int h, bool top_down, uint8_t fill)
{
    // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes, and (15 + 3)
    // with the low two bits cleared is 16.
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
    // The pixels follow a 14-byte file header and a 40-byte info header, hence 54. Zero filling
    // also sets the padding and the header fields not written below.
    std::vector<uint8_t> b(54 + stride * size_t(h), 0);
    b[0] = 'B';
    b[1] = 'M';
    wznet::store_le32(b.data() + 2, uint32_t(b.size()));
    wznet::store_le32(b.data() + 10, 54);
    wznet::store_le32(b.data() + 14, 40);
    wznet::store_le32(b.data() + 18, uint32_t(w));
    // A negative height marks rows stored from the top; the cast keeps its two's complement bits.
    wznet::store_le32(b.data() + 22, uint32_t(top_down ? -h : h));
    wznet::store_le16(b.data() + 26, 1);
    wznet::store_le16(b.data() + 28, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            b[54 + size_t(y) * stride + size_t(x)] = uint8_t(fill + x);
    return b;
}

TEST(BmpPicture, DefaultPictureChecksSizeAndPadsRows)
{
    auto ok = bmp_of(5, 3, false, 10);  // rows of 15 bytes padded to 16
    __JT_PICTURE_S__* p = jtplay::picture_from_bmp(ok.data(), ok.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dec.width, 5);
    EXPECT_EQ(p->dec.height, 3);
    EXPECT_EQ(p->dec.flags[0], 1);
    EXPECT_EQ(p->dec.flags[4], 1);
    EXPECT_EQ(p->head.type, 'I');
    // Bottom-up and top-down of the same rows give the same picture here (all rows alike).
    auto td = bmp_of(5, 3, true, 10);
    __JT_PICTURE_S__* q = jtplay::picture_from_bmp(td.data(), td.size());
    ASSERT_NE(q, nullptr);
    // Compares all three planes in one go, counted from the start of the Y plane.
    EXPECT_EQ(0, std::memcmp(p->dec.y, q->dec.y, jtplay::i420_size(5, 3)));
    jtplay::WZFreePicture(p);
    jtplay::WZFreePicture(q);
    // One byte short of the last padded row: refused.
    auto shorter = ok;
    // The file was 54 + 3 * 16 = 102 bytes; at 101 all pixels are still there and only a padding
    // byte is missing.
    shorter.pop_back();
    EXPECT_EQ(jtplay::picture_from_bmp(shorter.data(), shorter.size()), nullptr);
    // Each refused variant starts from the good file and changes one thing, so the refusal can
    // only come from that field.
    auto bad_bpp = ok;
    wznet::store_le16(bad_bpp.data() + 28, 32);
    EXPECT_EQ(jtplay::picture_from_bmp(bad_bpp.data(), bad_bpp.size()), nullptr);
    auto compressed = ok;
    wznet::store_le32(compressed.data() + 30, 1);
    EXPECT_EQ(jtplay::picture_from_bmp(compressed.data(), compressed.size()), nullptr);
    // One byte less than the two headers together.
    EXPECT_EQ(jtplay::picture_from_bmp(ok.data(), 53), nullptr);
}

TEST(BmpPicture, PictureCallbackBmpReadsBackInFfprobe)
{
    // Odd in both directions, so the rounding of the chroma planes and the row padding are both
    // exercised.
    __JT_PICTURE_S__* p = jtplay::picture_alloc(7, 5);
    std::memset(p->dec.y, 200, jtplay::i420_size(7, 5));
    std::vector<uint8_t> out;
    const size_t n = jtplay::picture_to_bmp(p, out);
    jtplay::WZFreePicture(p);
    // A row of 7 pixels takes 21 bytes, padded to 24; five rows and the headers make 174.
    ASSERT_EQ(n, 54u + 24u * 5u);
    const std::string path = playtest::temp_dir() + "/p.bmp";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(n));
    const std::string probe = playtest::run("ffprobe -v error -show_entries stream=width,height,codec_name -of csv=p=0 '" + path + "'");
    // ffprobe prints the fields in its own order, not the order asked for, so the codec name comes
    // first.
    EXPECT_EQ(probe, "bmp,7,5\n");
}

}  // namespace
