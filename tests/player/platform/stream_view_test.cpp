// The player end to end with the view renderers: a clip fed as the system's frames plays into an
// offscreen overlay view, the picture on screen is captured, and a live stream is recorded with
// size splits through the flat API.
#include "JTPlay.h"
#include "core/global_config.h"
#include "fisheye/FishLayoutStore.h"
#include "OffscreenViewHost.h"
#include "ViewRenderers.h"
#include "hl/handle_table.h"
#include "i420_reference.h"
#include "player_drive.h"
#include "player_media.h"
#include "player_test_files.h"
#include "recording/LocalRecorder.h"
#include "render/CBaseRender.h"
#include "render/RendererFactory.h"
#include "recording/RecordRequests.h"
#include "stream/NetStreamPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace player_test;

namespace {

// The result is a raw pointer that owns nothing, so it must not be used after
// JTPlayDestroyPlayInstance. It is null when the instance is not a CNetStreamPlay.
CNetStreamPlay* AsStream(JTPLAY_HANDLE h) {
    return dynamic_cast<CNetStreamPlay*>(hl::handle_table<CPlayInstance>::instance().find(h).get());
}

// The clip's first or last picture as ffmpeg decodes it, in a picture block.
PicturePtr ClipPicture(const playtest::Clip& c, bool last) {
    const std::string raw = playtest::run("ffmpeg -nostdin -v error -i '" + c.path + "' -f rawvideo -pix_fmt yuv420p -");
    // ffmpeg writes the pictures back to back with no header, so the first starts at offset 0 and
    // the last at raw.size() - n.
    const size_t n = jtplay::i420_size(c.width, c.height);
    PicturePtr p(jtplay::picture_alloc(c.width, c.height));
    // Output shorter than one picture is not copied, which avoids reading outside raw. The single
    // memcpy relies on the block holding its planes packed, without row padding.
    if (raw.size() >= n)
        std::memcpy(p->pixels, raw.data() + (last ? raw.size() - n : 0), n);
    return p;
}

// Full-range BT.601, chroma per 2 x 2 block: the conversion of captures.
std::vector<uint8_t> JpegRgb(const __JT_DEC_FRAME_S__& d) {
    std::vector<uint8_t> out(size_t(d.width) * size_t(d.height) * 3);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            // Luma is used as it is, without the offset of 16 and the 1.164 gain that the view's
            // conversion applies. The two references are therefore not interchangeable.
            const double Y = d.y[size_t(y) * size_t(d.y_stride) + size_t(x)];
            const double U = d.u[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
            const double V = d.v[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
            auto c = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
            // The output is packed RGB with no padding at the row ends: pixel (x, y) starts at
            // byte (y * width + x) * 3.
            uint8_t* p = &out[(size_t(y) * size_t(d.width) + size_t(x)) * 3];
            p[0] = c(Y + 1.402 * V);
            p[1] = c(Y - 0.344136 * U - 0.714136 * V);
            p[2] = c(Y + 1.772 * U);
        }
    return out;
}

// Atomic because the draw callback need not run on the test's thread. The count is shared by the
// tests in this file, so each one that uses it sets it to 0 first.
std::atomic<int> g_overlays{0};
void CountOverlays(void*, void*) { ++g_overlays; }

TEST(StreamView, ClipPlaysIntoTheOverlayViewAndTheScreenIsCaptured) {
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make the clip";
    auto frames = playtest::cut_frames(c);
    playtest::VirtualTime vt;
    // The render type is read when an instance is made, so this call has to come before
    // JTPlayCreatePlayInstance.
    JTPlayInitPlayLib(4, 0, nullptr);
    jtplay::InstallViewRenderers();
    // The instance is given this object's address, so the host has to live until the instance is
    // destroyed.
    jtplay::OffscreenViewHost host(c.width, c.height);
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(JTPlaySetPlayWnd(h, &host), 0);
    g_overlays = 0;
    ASSERT_EQ(JTPlayRegisterSdkwrapperDrawCallback(h, reinterpret_cast<void*>(&CountOverlays), nullptr), 0);
    EXPECT_EQ(JTPlayCapturePicture(h, "/tmp/never.bmp"), -1);  // nothing decoded yet
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames)
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    ASSERT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);
    CNetStreamPlay* p = AsStream(h);
    ASSERT_NE(p, nullptr);
    // Until the picture of the latest frame time is on screen.
    uint64_t last_time = 0;
    // The maximum is taken instead of the last frame's time: frames are fed in decoding order, and
    // with B pictures the last one fed can be shown before an earlier one.
    for (auto& f : frames)
        last_time = std::max<uint64_t>(last_time, f.head()->time);
    // The true result matters: it shows that the condition was met and the run did not merely end.
    EXPECT_TRUE(vt.run(*p, [&] { return JTPlayGetCurPlayedTime(h) >= last_time; }));
    // A lower bound only, so additional draws of the same picture do not fail the test.
    EXPECT_GE(g_overlays.load(), int(frames.size()));

    // The picture on screen captured, against the full-range conversion of ffmpeg's last picture.
    auto last = ClipPicture(c, true);
    TempDir dir;
    // The three capture calls differ in nothing but the path, so the file format follows from its
    // extension.
    const std::string bmp = dir.File("shot.bmp"), png = dir.File("shot.png"), jp2 = dir.File("shot.jp2");
    ASSERT_EQ(JTPlayCapturePicture(h, bmp.c_str()), 0);
    ASSERT_EQ(JTPlayCapturePicture(h, png.c_str()), 0);
    ASSERT_EQ(JTPlayCapturePicture(h, jp2.c_str()), 0);
    auto ref = JpegRgb(last->dec);
    ASSERT_TRUE(WritePpm(dir.File("ref.ppm"), ref.data(), c.width, c.height));
    // The count of pixels that differ by more than 1% must be 0, which leaves room for rounding of
    // about 2 levels in 255.
    EXPECT_EQ(CompareAE(bmp, dir.File("ref.ppm"), "1%"), 0);
    EXPECT_EQ(CompareAE(png, dir.File("ref.ppm"), "1%"), 0);
    // The JPEG 2000 file is first decoded to raw RGB and rewritten as PPM, so it can go through
    // the same comparison as the others. The size check guards that rewrite, which reads width *
    // height * 3 bytes.
    auto decoded = DecodeRgbWithFfmpeg(jp2);
    ASSERT_EQ(decoded.size(), ref.size());
    ASSERT_TRUE(WritePpm(dir.File("jp2.ppm"), decoded.data(), c.width, c.height));
    EXPECT_EQ(CompareAE(dir.File("jp2.ppm"), dir.File("ref.ppm"), "1%"), 0);
    auto head = ReadFile(bmp);
    // 54 bytes are the 14-byte BMP file header and the 40-byte info header; more than that means
    // there is pixel data.
    ASSERT_GT(head.size(), 54u);
    int32_t hgt;
    // The height field sits 8 bytes into the info header, at 14 + 8 = 22, which is not 4-byte
    // aligned, hence the memcpy. A negative height means the rows are stored from the top down.
    std::memcpy(&hgt, &head[22], 4);
    EXPECT_EQ(hgt, -c.height);

    // To a buffer: the format comes back as the third value.
    struct Got {
        int calls = 0, format = -1, length = 0;
    } got;
    // The lambda captures nothing so that it can convert to a plain function pointer; its results
    // travel through the user pointer.
    auto cb = [](const uint8_t*, int length, int format, void* user) {
        auto* g = static_cast<Got*>(user);
        ++g->calls;
        g->format = format;
        g->length = length;
    };
    ASSERT_EQ(JTPlayCapturePictureToBuf(h, cb, &got, 0), 0);
    // Checked directly after the call with no waiting, so the callback has to run before
    // JTPlayCapturePictureToBuf returns.
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.format, 0);
    // BMP rows are padded to a multiple of 4 bytes: a width of 322 needs 966 bytes and takes 968.
    EXPECT_EQ(got.length, 54 + int(((c.width * 3 + 3) & ~3) * c.height));

    JTPlayStopPlay(h);
    EXPECT_EQ(JTPlayCapturePicture(h, bmp.c_str()), -1);  // not playing
    JTPlayDestroyPlayInstance(h);
}

TEST(StreamView, CaptureCallbackTakesEveryDecodedFrameInsteadOfTheView) {
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    auto frames = playtest::cut_frames(c);
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(4, 0, nullptr);
    jtplay::InstallViewRenderers();
    jtplay::OffscreenViewHost host(c.width, c.height);
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_EQ(JTPlaySetPlayWnd(h, &host), 0);
    g_overlays = 0;
    JTPlayRegisterSdkwrapperDrawCallback(h, reinterpret_cast<void*>(&CountOverlays), nullptr);
    // The callback may run on another thread, so what it writes is atomic. want_length is plain
    // because it is set before the callback is registered and only read afterwards.
    struct Got {
        std::atomic<int> calls{0};
        std::atomic<uint64_t> last_time{0};
        std::atomic<int> bad_length{0};
        int want_length = 0;
    } got;
    got.want_length = 54 + ((c.width * 3 + 3) & ~3) * c.height;
    auto cb = [](const uint8_t* data, int length, uint64_t time, void* user) {
        auto* g = static_cast<Got*>(user);
        ++g->calls;
        g->last_time = time;
        // A BMP file starts with the letters BM, so the first byte and the length together show
        // that a whole file was delivered.
        if (length != g->want_length || data[0] != 'B')
            ++g->bad_length;
    };
    // Registered before play starts, so that the first decoded frame is counted too.
    ASSERT_EQ(JTPlaySetCapturePictureCallback(h, 0, cb, &got), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames)
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    ASSERT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);
    CNetStreamPlay* p = AsStream(h);
    vt.run(*p, [&] { return got.calls.load() >= int(frames.size()); });
    // The run stops once enough calls have arrived; this equality then catches both a shortfall
    // and surplus calls.
    EXPECT_EQ(got.calls.load(), int(frames.size()));
    EXPECT_EQ(got.bad_length.load(), 0);
    JTPlayStopPlay(h);
    JTPlayDestroyPlayInstance(h);
}

TEST(StreamView, LiveStreamRecordedWithSizeSplitsThroughTheFlatApi) {
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    auto clip = playtest::cut_frames(c);
    // A live stream of about 2.5 MiB: the clip again and again, numbers and times running on.
    size_t clip_bytes = 0;
    for (auto& f : clip)
        clip_bytes += f.bytes.size();
    // The added 1 makes the total exceed 2600000 bytes: a clip of 300000 bytes is repeated 9
    // times. That covers two parts of 1048576 bytes and leaves about 500000 for waiting on key
    // frames.
    const int repeats = int(2600000 / clip_bytes) + 1;
    std::vector<playtest::Frame> stream;
    uint32_t number = 1;
    const uint64_t t0 = 1714979289000000ull;  // 2024-05-06 07:08:09 UTC
    for (int r = 0; r < repeats; ++r)
        for (auto f : clip) {
            // f is a copy, so the clip's own frames keep their numbers while each repeat gets
            // fresh ones.
            f.head()->frame_no = number;
            // Times are in microseconds, 40000 apart, which is 25 frames a second. They run on
            // across the repeats, so the stream does not jump back where the clip starts over.
            f.head()->time = f.head()->pts = t0 + uint64_t(number - 1) * 40000;
            ++number;
            stream.push_back(std::move(f));
        }
    JTPlayInitPlayLib(4, 0, nullptr);
    TempDir dir;
    const std::string path = dir.File("live.mp4"), pic = dir.File("live.bmp");
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_NE(h, nullptr);
    JTFILE_INFO_EX info{path.c_str(), pic.c_str(), 1, nullptr, nullptr};
    // Recording starts without a view and without JTPlayStartPlay, so the frames are taken as they
    // are input.
    ASSERT_EQ(JTPlayStartlocalrecordFileEx(h, &info), 0);
    std::vector<std::string> names{path};
    uint64_t written = 0;
    for (auto& f : stream) {
        written += f.bytes.size();
        // This repeats the recorder's split rule to predict the file names: the size includes the
        // frame at hand, but only a key frame can open a new file. After 1049000 bytes a P frame
        // still goes into the old file. The count restarts at 0, so the key frame's own bytes are
        // not charged to the new file.
        if (written > 1048576 && f.type() == 'I') {
            // Each name is built from the first path and the key frame's time, not from the
            // previous split's name.
            names.push_back(jtplay::LocalRecorder::SplitName(path, f.head()->time));
            written = 0;
        }
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    }
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(JTPlayStoplocalrecord(h, &begin, &end), 0);
    // The original file plus at least two splits, so a split that follows another split is covered
    // as well.
    ASSERT_GE(names.size(), 3u);
    size_t total = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        auto probe = playtest::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 '" + n + "'");
        // atoi gives 0 when ffprobe prints nothing, so a missing or unreadable file fails the next
        // check.
        const int frames_in_file = std::atoi(probe.c_str());
        EXPECT_GT(frames_in_file, 0) << n;
        // A key frame at a split is counted in both files, so three files must add up to
        // stream.size() + 2.
        total += size_t(frames_in_file);
        // Each file's snapshot, named like the file, decoded from its first key frame.
        const std::string snap = n.substr(0, n.rfind('.')) + ".bmp";
        EXPECT_EQ(RunCommand("identify -format '%m %w %h' '" + snap + "'").out,
                  "BMP3 " + std::to_string(c.width) + " " + std::to_string(c.height)) << snap;
    }
    // The first file's snapshot is the stream's first picture.
    auto first = ClipPicture(c, false);
    auto ref = JpegRgb(first->dec);
    ASSERT_TRUE(WritePpm(dir.File("first.ppm"), ref.data(), c.width, c.height));
    EXPECT_EQ(CompareAE(pic, dir.File("first.ppm"), "1%"), 0);
    // Every frame is in a file; the key frame of each split closes the old file and opens the new.
    EXPECT_EQ(total, stream.size() + names.size() - 1);
    JTPlayDestroyPlayInstance(h);
}

}  // namespace

namespace {

// Records the renderers the factory makes.
struct KeyProbe : CBaseRender {
    KeyProbe(void* view) : CBaseRender(view, false, false) { last = this; }
    ~KeyProbe() override {
        // Clears the pointer only if it still refers to this object; destroying an older renderer
        // must not hide a newer one.
        if (last == this)
            last = nullptr;
    }
    static KeyProbe* last;
};
KeyProbe* KeyProbe::last = nullptr;

TEST(StreamView, RendererGetsTheFishEyeKeyAndForwardedCallsReachIt) {
    // The factory is process-wide. It is put back to null at the end, after the instance is gone,
    // so that no later test receives a KeyProbe.
    jtplay::RendererFactoryRegistry::Install(
        [](const jtplay::RendererRequest& r) -> std::unique_ptr<jtplay::PictureRenderer> {
            return std::make_unique<KeyProbe>(r.view);
        });
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    // Without a renderer the table's results apply.
    EXPECT_EQ(JTPlayDrawLine(h, nullptr, 1), -1);
    EXPECT_EQ(JTPlayRegisterSdkwrapperDrawCallback(h, nullptr, nullptr), -1);
    // With no renderer the answer is 1. Once the window is set the base renderer answers 0, so the
    // two cases can be told apart.
    EXPECT_EQ(JTPlayWindowInZoomStatus(h), 1);
    _SetPlayWndParam_ param{};
    param.text = "cam";
    param.value = 2;
    // Any non-null address will do as the view, because KeyProbe draws nothing.
    int view = 0;
    // This call makes the renderer through the installed factory, and the param's text and value
    // reach it as device id and channel.
    ASSERT_EQ(JTPlaySetPlayWndEx(h, &view, &param), 0);
    ASSERT_NE(KeyProbe::last, nullptr);
    EXPECT_EQ(KeyProbe::last->DeviceId(), "cam");
    EXPECT_EQ(KeyProbe::last->Channel(), 2u);
    __osd_info_t osd{};
    std::strcpy(osd.text, "t");
    // There are 36 OSD places, numbered 0 to 35, so this is the last valid one.
    EXPECT_EQ(JTPlaySetOsdString(h, 35, &osd), 0);
    EXPECT_EQ(JTPlaySetOsdString(h, 36, &osd), 0);  // the renderer refuses; the call answers 0
    // GetAllOsdstring is given no length, so both arrays must have room for all 36 places.
    __osd_info_t all[36];
    bool flags[36];
    KeyProbe::last->GetAllOsdstring(all, flags);
    EXPECT_TRUE(flags[35]);
    EXPECT_STREQ(all[35].text, "t");
    JTPlayRenderActualProportion(h, 3);
    EXPECT_EQ(KeyProbe::last->AspectMode(), 3);
    KeyProbe::last->SetPictureSize(1920, 1080);
    // The window is the middle of a 1920 x 1080 picture, 960 x 540, with a quarter of each
    // dimension cut from every side.
    JTPlayAdjustViewArea(h, 480, 270, 1440, 810);  // left, top, right, bottom
    EXPECT_TRUE(KeyProbe::last->Zoom().active);
    EXPECT_EQ(KeyProbe::last->Zoom().window, (RECT{480, 270, 1440, 810}));
    EXPECT_EQ(JTPlayDrawLine(h, nullptr, 1), -1);  // the base renderer draws nothing
    // The same call gave -1 before the window was set, so 0 shows that it now reaches a renderer.
    EXPECT_EQ(JTPlayRegisterSdkwrapperDrawCallback(h, nullptr, nullptr), 0);
    EXPECT_EQ(JTPlayWindowInZoomStatus(h), 0);
    JTPlayDestroyPlayInstance(h);
    jtplay::RendererFactoryRegistry::Install(nullptr);
}

}  // namespace

namespace {

std::atomic<int> g_msg31{0};
void OnMessage(unsigned code, void*) {
    // Other message codes can arrive during playback, so only 31 is counted.
    if (code == 31)
        ++g_msg31;
}

TEST(StreamView, RecordingAtOutputWhilePlayingAndOpenFailuresReported) {
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    auto frames = playtest::cut_frames(c);
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(4, 0, nullptr);
    jtplay::InstallViewRenderers();
    jtplay::OffscreenViewHost host(c.width, c.height);
    TempDir dir;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_EQ(JTPlaySetPlayWnd(h, &host), 0);
    g_msg31 = 0;
    JTPlaySetCallbackMessageEx(h, OnMessage, nullptr);
    const std::string path = dir.File("out.avi");
    JTFILE_INFO info{};
    info.record_path = path.c_str();
    info.record_at_output = 1;
    ASSERT_EQ(JTPlayStartlocalrecordFile(h, &info), 0);
    // A switch to a folder that does not exist fails at the next key frame and keeps the file.
    const std::string bad = dir.File("missing/next.avi");
    _SwitchRecordFileParam_ sw{};
    sw.next_path = bad.c_str();
    // Answers 0 although the folder is missing: the request is only noted here, and the open is
    // tried when a key frame comes.
    ASSERT_EQ(JTPlaySwitchRecordFileV1(h, &sw), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames)
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    ASSERT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);
    uint64_t last_time = 0;
    for (auto& f : frames)
        last_time = std::max<uint64_t>(last_time, f.head()->time);
    CNetStreamPlay* p = AsStream(h);
    EXPECT_TRUE(vt.run(*p, [&] { return JTPlayGetCurPlayedTime(h) >= last_time; }));
    uint64_t b = 0, e = 0;
    // A live stream has no file time range, so the call fails even while recording and playing.
    EXPECT_EQ(JTPlayGetPlayFileTimeRange(h, &b, &e), -1);
    ASSERT_EQ(JTPlayStoplocalrecord(h, &b, &e), 0);
    EXPECT_EQ(b, frames.front().head()->time);
    // Frames were taken from the input list for decoding: every one is in the file.
    auto reader = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    ASSERT_NE(reader, nullptr);
    size_t n = 0;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    for (;;) {
        // Set back to the full capacity before every read, so the length of one frame cannot limit
        // the next.
        int size = int(buf.size());
        // Any non-zero result ends the loop, whether it is the end of the file or an error; the
        // frame count below tells a broken file from a complete one.
        if (reader->ReadFrame(buf.data(), size) != 0)
            break;
        ++n;
    }
    EXPECT_EQ(n, frames.size());
    // The failed switch stays pending and is tried again at each key frame, so four key frames
    // give four messages rather than one.
    EXPECT_EQ(g_msg31.load(), 4);  // one per key frame: 0, 12, 24, 36
    JTPlayStopPlay(h);
    JTPlayDestroyPlayInstance(h);
}

}  // namespace

namespace {

// A fish-eye stream through the flat API (render type 4): pictures marked as fish-eye are
// corrected in the overlay view, and control requests reach the correction.
TEST(StreamView, FishEyeStreamIsCorrectedInTheOverlayView) {
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make the clip";
    auto frames = playtest::cut_frames(c);
    // The flags are 16 bits, little-endian, so byte 39 holds bits 8 to 15. Bit 13 is bit 5 of that
    // byte, and 1 << 5 is 0x20.
    for (auto& f : frames)
        reinterpret_cast<uint8_t*>(f.head())[39] |= 0x20;  // bit 13 of the video flags at offset 38
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(4, 0, nullptr);
    jtplay::InstallViewRenderers();
    TempDir dir;
    // Points the layout store at the temporary folder, so the test neither reads nor leaves
    // layouts elsewhere. The setting is global and is cleared at the end.
    jtplay::global_config::instance().more_info = dir.File("");
    FishLayoutStore::Reset();
    jtplay::OffscreenViewHost host(200, 200);
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_NE(h, nullptr);
    _SetPlayWndParam_ param{};
    param.text = "fishcam";
    param.value = 1;
    ASSERT_EQ(JTPlaySetPlayWndEx(h, &host, &param), 0);
    // Chosen before play starts; the same 6 is expected back as eCombType in the stored layout.
    EXPECT_EQ(JTPlayFishSetMode(h, 6), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames)
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    ASSERT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);
    CNetStreamPlay* p = AsStream(h);
    ASSERT_NE(p, nullptr);
    uint64_t last_time = 0;
    for (auto& f : frames)
        last_time = std::max<uint64_t>(last_time, f.head()->time);
    EXPECT_TRUE(vt.run(*p, [&] { return JTPlayGetCurPlayedTime(h) >= last_time; }));
    _FISH_CONTROL_REQ_S_ req{};
    req.s32Kind = 2;
    req.other.s32Sub = 2;
    EXPECT_EQ(JTPlayFishControl(h, &req), 0);  // the stream answers 0 whatever the view says
    JTPlayDestroyPlayInstance(h);
    // The view kept the correction's layout under the window's key when it went.
    FishLayoutStore::Reset();
    // Found although the store was reset just before, so the layout must have been written out
    // when the view went and read in again here.
    const auto stored = FishLayoutStore::Lookup("fishcam", 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->eCombType, 6u);
    // Cleared before the temporary folder goes out of scope, and followed by a reset so that later
    // tests do not see this camera's layout.
    jtplay::global_config::instance().more_info.clear();
    FishLayoutStore::Reset();
}

}  // namespace
