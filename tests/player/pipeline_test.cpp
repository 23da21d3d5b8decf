// Every frame of real clips through the player's flat API comes out of the render callback as
// an I420 picture equal to ffmpeg's, in order, none missing: fed directly, and through private
// and MP4 record files written with the record-file API.
#include "player_drive.h"
#include "player_media.h"

#include "BaseRecordFile.h"
#include "JTPlay.h"
#include "hl/handle_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace pipeline_test {

namespace {

struct Collector {
    std::mutex mutex;
    std::vector<std::string> md5;
    std::vector<uint64_t> at_ms;
    std::vector<uint64_t> pts;
    int keep = 1;  // what the render callback answers
};

int on_render(__JT_PICTURE_S__* pic, void* user)
{
    auto* c = static_cast<Collector*>(user);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
        c->at_ms.push_back(jtplay::play_now_ms());
        c->pts.push_back(pic->head.pts);
    }
    if (c->keep == 1)
        JTPlayFreeFrame(pic);
    return c->keep;
}

size_t count(Collector& c)
{
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.md5.size();
}

// The callback block with the user pointer in slot 0 and the render callback in slot 2.
std::vector<uint8_t> callback_block(void* user, jtplay::jt_render_callback cb)
{
    std::vector<uint8_t> block(jtplay::CallbackBlock::kSize, 0);
    std::memcpy(block.data(), &user, sizeof user);
    std::memcpy(block.data() + 2 * sizeof(void*), &cb, sizeof cb);
    return block;
}

CNetStreamPlay* as_stream(JTPLAY_HANDLE h);

// Plays the frames through a decode-only instance on virtual time; the pictures' MD5s. With an
// offset, each frame is handed over from that many bytes into a buffer of its own, as a frame
// straight out of a receive buffer may sit at any address.
std::vector<std::string> play_frames(std::vector<playtest::Frame>& frames, int kind = 6, size_t offset = 0)
{
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(4, 0, nullptr);
    Collector c;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(kind);
    EXPECT_NE(h, nullptr);
    auto block = callback_block(&c, &on_render);
    EXPECT_EQ(JTPlayRegisterManyCallbacks(h, block.data()), 0);
    EXPECT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames) {
        std::vector<uint8_t> shifted(offset + f.bytes.size());
        std::memcpy(shifted.data() + offset, f.bytes.data(), f.bytes.size());
        auto* head = offset == 0 ? f.head() : reinterpret_cast<__JT_FRAME_S__*>(shifted.data() + offset);
        EXPECT_EQ(JTPlayInputNetFrame(h, head, int(f.bytes.size())), 0);
    }
    EXPECT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);  // end of stream
    CNetStreamPlay* p = as_stream(h);
    const size_t want = frames.size();
    EXPECT_TRUE(vt.run(*p, [&] { return count(c) >= want; }));
    JTPlayStopPlay(h);
    JTPlayDestroyPlayInstance(h);
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.md5;
}

}  // namespace

// Test access to the instance behind a handle.
namespace {
CNetStreamPlay* as_stream(JTPLAY_HANDLE h)
{
    return dynamic_cast<CNetStreamPlay*>(hl::handle_table<CPlayInstance>::instance().find(h).get());
}
}  // namespace

class PipelineClip : public ::testing::TestWithParam<const char*> {};

TEST_P(PipelineClip, RenderCallbackGetsEveryPictureAsFfmpeg)
{
    const playtest::Clip c = playtest::clip(GetParam());
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make " << GetParam();
    auto frames = playtest::cut_frames(c);
    const auto want = playtest::ffmpeg_md5(c);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(play_frames(frames), want);
}

INSTANTIATE_TEST_SUITE_P(Clips, PipelineClip,
                         ::testing::Values("h264_bf", "h265", "h264_1080", "h265_1080", "mjpeg420", "mjpeg422"));

// Frames at addresses of every misalignment give the same pictures (the sanitizer tree checks
// that no head field is read where it lies).
TEST(PipelineInput, FramesAtAnyAddressPlayAsFfmpeg)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make h264_bf";
    auto frames = playtest::cut_frames(c);
    const auto want = playtest::ffmpeg_md5(c);
    ASSERT_FALSE(want.empty());
    for (size_t offset : {1, 2, 4, 7})
        EXPECT_EQ(play_frames(frames, 6, offset), want) << offset;
}

class RecordFileClip : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(RecordFileClip, FramesThroughARecordFilePlayAsFfmpeg)
{
    const playtest::Clip c = playtest::clip(std::get<0>(GetParam()));
    if (c.path.empty())
        GTEST_SKIP();
    auto frames = playtest::cut_frames(c);
    const auto want = playtest::ffmpeg_md5(c);
    const std::string path = playtest::temp_dir() + "/rec." + std::get<1>(GetParam());
    void* rf = JTPlayCreateRecordFile(path.c_str());
    ASSERT_NE(rf, nullptr);
    // Frames at each of the eight places of a word in turn.
    size_t offset = 0;
    for (auto& f : frames) {
        std::vector<uint8_t> copy(f.bytes.size() + 8);
        std::memcpy(copy.data() + offset, f.bytes.data(), f.bytes.size());
        ASSERT_EQ(JTPlayInputRecordFile(rf, reinterpret_cast<__JT_FRAME_S__*>(copy.data() + offset), int(f.bytes.size())), 0);
        offset = (offset + 3) % 8;
    }
    EXPECT_EQ(JTPlayDestroyRecordFile(rf), 0);
    EXPECT_EQ(JTPlayInputRecordFile(rf, frames[0].head(), int(frames[0].bytes.size())), -1);  // stale handle

    auto reader = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    ASSERT_TRUE(reader);
    std::vector<playtest::Frame> back;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    for (;;) {
        int size = int(buf.size());
        if (reader->ReadFrame(buf.data(), size) != 0)
            break;
        playtest::Frame f;
        f.bytes.assign(buf.begin(), buf.begin() + size);
        if (f.type() == 'I' || f.type() == 'P')
            back.push_back(std::move(f));
    }
    ASSERT_EQ(back.size(), frames.size());
    EXPECT_EQ(play_frames(back), want);
}

INSTANTIATE_TEST_SUITE_P(Files, RecordFileClip,
                         ::testing::Combine(::testing::Values("h264_bf", "h265"), ::testing::Values("jtr", "mp4")));
}  // namespace pipeline_test
