// Stream play odds and ends: idle mode 49 with its black picture, lost and reset play, the
// picture callback's BMP and the default picture, the fish-eye messages, statistics.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "stream/NetFilePlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace stream_misc_test {

namespace {

// Filled by the callbacks and read by the test, so access goes through the mutex. sizes and
// placeholder grow together under one lock: the same index in both is the same picture.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;  // width, height
    std::vector<int> placeholder;            // flag byte 0
    std::vector<unsigned> messages;
};

int on_render(__JT_PICTURE_S__* pic, void* user)
{
    auto* s = static_cast<Seen*>(user);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->sizes.emplace_back(pic->dec.width, pic->dec.height);
        s->placeholder.push_back(pic->dec.flags[0]);
    }
    // The callback has to release the picture itself, so its fields are copied out first.
    JTPlayFreeFrame(pic);
    return 1;
}

void on_message(unsigned code, void* user)
{
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->messages.push_back(code);
}

// Builds the block RegisterManyCallbacks reads: the user pointer in bytes 0 to 7, the render
// callback in bytes 16 to 23, zeros elsewhere. The copies of 8 bytes assume 64-bit pointers.
std::vector<uint8_t> block_for(void* user)
{
    std::vector<uint8_t> block(2024, 0);
    auto cb = &on_render;
    std::memcpy(block.data(), &user, 8);
    std::memcpy(block.data() + 16, &cb, 8);
    return block;
}

// Takes the mutex itself, so it must not be called by a thread that already holds it.
size_t count(Seen& s)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sizes.size();
}

TEST(StreamMisc, IdleModeShowsBlackAndIgnoresInput)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    Seen seen;
    CNetFilePlay p;
    auto block = block_for(&seen);
    p.RegisterManyCallbacks(block.data());
    int view = 0;
    p.SetPlayWnd(&view);
    p.StartPlay();
    EXPECT_EQ(p.SetPlayMode(49, 0), 0);
    auto f = playtest::make_frame('I', 2, 1, 1000, {0, 0, 0, 1, 0x65}, 64, 48);
    // The frame is accepted with 0 and yet not queued, as the buffer count on the next line shows.
    EXPECT_EQ(p.InputNetFrame(f.head(), int(f.bytes.size())), 0);
    EXPECT_EQ(p.GetNetPlayBufNum(), 0);
    // This test has no VirtualTime and polls on the real clock, for 500 * 5 ms = 2.5 s at the
    // least before it gives up.
    for (int i = 0; i < 500 && count(seen) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.StopPlay();
    // Locked only after the stop: on_render needs the same mutex and would block if it were held
    // during StopPlay.
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_GE(seen.sizes.size(), 3u);
    // 32 x 32 is not the size of the 64 x 48 frame handed in, so the picture cannot come from the
    // input.
    EXPECT_EQ(seen.sizes[0], std::make_pair(32, 32));
    EXPECT_EQ(seen.placeholder[0], 1);
}

TEST(StreamMisc, LostPlayKeepsInputAndResetPlayResumes)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Seen seen;
    CNetFilePlay p;
    auto block = block_for(&seen);
    p.RegisterManyCallbacks(block.data());
    int view = 0;
    p.SetPlayWnd(&view);
    p.StartPlay();
    EXPECT_EQ(p.LostPlay(nullptr), 0);
    auto frames = playtest::cut_frames(c);
    for (auto& f : frames)
        p.InputNetFrame(f.head(), int(f.bytes.size()));
    // The condition is never true, so the run uses up its 1000 ms of virtual time. That gives a
    // picture every chance to appear before the checks that none did and that all frames are still
    // queued.
    vt.run(p, [] { return false; }, 1000);
    EXPECT_EQ(count(seen), 0u);
    EXPECT_EQ(p.GetNetPlayBufNum(), int(frames.size()));
    EXPECT_EQ(p.ResetPlay(nullptr), 0);
    // A null frame of length 0 ends the stream. The wait below wants as many pictures as frames
    // were fed, so the decoder must not hold any back for more input.
    p.InputNetFrame(nullptr, 0);
    EXPECT_TRUE(vt.run(p, [&] { return count(seen) >= frames.size(); }));
    p.StopPlay();
}

// on_bmp is registered with a null user pointer, so it collects into globals. They outlive a test,
// which is why the test clears them at its start.
std::mutex g_bmp_mutex;
std::vector<std::vector<uint8_t>> g_bmps;
void on_bmp(const _PictureCallbackInfo_* info, void*)
{
    std::lock_guard<std::mutex> lock(g_bmp_mutex);
    g_bmps.emplace_back(info->data, info->data + info->length);
}

TEST(StreamMisc, PictureCallbackGetsBmpsAndDefaultPictureShowsFirst)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    g_bmps.clear();
    // A 3 x 2 BMP default picture (rows padded to 12 bytes).
    std::vector<uint8_t> bmp(54 + 24, 0);
    // Header fields by offset: pixel data at 54, info header of 40 bytes, width 3, height 2, one
    // plane, 24 bits per pixel. Compression at offset 30 stays 0, which means plain pixels.
    bmp[0] = 'B';
    bmp[1] = 'M';
    wznet::store_le32(bmp.data() + 10, 54);
    wznet::store_le32(bmp.data() + 14, 40);
    wznet::store_le32(bmp.data() + 18, 3);
    wznet::store_le32(bmp.data() + 22, 2);
    wznet::store_le16(bmp.data() + 26, 1);
    wznet::store_le16(bmp.data() + 28, 24);
    CNetFilePlay p;
    PictureCallbackParam param{&on_bmp, nullptr, bmp.data(), uint32_t(bmp.size())};
    EXPECT_EQ(p.RegisterPictureCallback(&param), 0);
    p.StartPlay();
    auto frames = playtest::cut_frames(c);
    for (auto& f : frames)
        p.InputNetFrame(f.head(), int(f.bytes.size()));
    p.InputNetFrame(nullptr, 0);
    vt.run(p, [] {
        std::lock_guard<std::mutex> lock(g_bmp_mutex);
        // Six are the default picture and at least five from the clip.
        return g_bmps.size() >= 6;
    });
    p.StopPlay();
    std::lock_guard<std::mutex> lock(g_bmp_mutex);
    ASSERT_GE(g_bmps.size(), 6u);
    // The default picture first, then the clip's pictures as top-down 24-bit BMPs.
    EXPECT_EQ(wznet::load_le32(g_bmps[0].data() + 18), 3u);
    const auto& pic = g_bmps.back();
    EXPECT_EQ(wznet::load_le32(pic.data() + 18), uint32_t(c.width));
    EXPECT_EQ(int32_t(wznet::load_le32(pic.data() + 22)), -c.height);
    // Each row is rounded up to a multiple of 4 bytes: a width of 33 would give 99, then (99 + 3)
    // & ~3 = 100.
    EXPECT_EQ(pic.size(), 54u + ((size_t(c.width) * 3 + 3) & ~size_t(3)) * size_t(c.height));
}

TEST(StreamMisc, FishEyeBitRaisesThirtyFourThenThirtyFive)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Seen seen;
    CNetFilePlay p;
    p.SetCallbackMessageEx(&on_message, &seen);
    int view = 0;
    p.SetPlayWnd(&view);  // shown through the (null) renderer, where the fish-eye bit is read
    p.StartPlay();
    auto frames = playtest::cut_frames(c);
    for (size_t i = 0; i < 12; ++i) {
        // Frames 0 to 5 carry the bit and 6 to 11 do not, so the stream has one change in each
        // direction. Byte 39 is the high byte of the little-endian field, hence 0x20 there is
        // 0x2000 in the field.
        if (i < 6)
            frames[i].bytes[39] |= 0x20;  // bit 13 of the field at offset 38
        p.InputNetFrame(frames[i].head(), int(frames[i].bytes.size()));
    }
    p.InputNetFrame(nullptr, 0);
    vt.run(p, [] { return false; }, 3000);
    p.StopPlay();
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Six marked frames give a single 34, and the unmarked ones after them a single 35: the
    // messages report a change of the bit, not each frame.
    EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), 34u), 1);
    EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), 35u), 1);
    EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), 40u), 1);
    auto first34 = std::find(seen.messages.begin(), seen.messages.end(), 34u);
    auto first35 = std::find(seen.messages.begin(), seen.messages.end(), 35u);
    EXPECT_LT(first34, first35);
}

}  // namespace
}  // namespace stream_misc_test
