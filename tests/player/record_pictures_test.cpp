// Local recording beside pictures taken without a view: a picture callback marks the view, so
// recording never takes the record-only path; the stop reports the recorded range.
#include "player_media.h"

#include "JTPlay.h"
#include "recording/RecordRequests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace record_pictures_test {

namespace {

std::atomic<int> g_pictures{0};

void count_picture(const _PictureCallbackInfo_* info, void*)
{
    if (info != nullptr && info->data != nullptr)
        ++g_pictures;
}

bool wait_pictures(int n)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_pictures.load() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RecordWithPictureCallback : public ::testing::TestWithParam<int> {};

TEST_P(RecordWithPictureCallback, PicturesKeepComingWhileRecording)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    auto frames = playtest::cut_frames(c);
    const size_t half = frames.size() / 2;
    g_pictures = 0;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(unsigned(GetParam()));
    PictureCallbackParam param{&count_picture, nullptr, nullptr, 0};
    ASSERT_EQ(JTPlayRegisterPictureCallback(h, &param), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (size_t i = 0; i < half; ++i)
        JTPlayInputNetFrame(h, frames[i].head(), int(frames[i].bytes.size()));
    // B-frames: the decoder holds up to three pictures back until more frames come.
    ASSERT_TRUE(wait_pictures(int(half) - 3)) << g_pictures.load();

    const std::string path = playtest::temp_dir() + "/record.mp4";
    JTFILE_INFO info{};
    info.record_path = path.c_str();
    ASSERT_EQ(JTPlayStartlocalrecordFile(h, &info), 0);
    const int before = g_pictures.load();
    for (size_t i = half; i < frames.size(); ++i)
        JTPlayInputNetFrame(h, frames[i].head(), int(frames[i].bytes.size()));
    JTPlayInputNetFrame(h, nullptr, 0);
    EXPECT_TRUE(wait_pictures(int(frames.size())))
        << g_pictures.load() - before << " pictures while recording " << frames.size() - half << " frames";

    uint64_t begin = 0, end = 0;
    EXPECT_EQ(JTPlayStoplocalrecord(h, &begin, &end), 0);
    // The file starts at the first key frame given while recording and ends with the last frame.
    size_t first_key = half;
    while (first_key < frames.size() && frames[first_key].type() != 'I')
        ++first_key;
    ASSERT_LT(first_key, frames.size());
    EXPECT_EQ(begin, frames[first_key].head()->time);
    EXPECT_EQ(end, frames.back().head()->time);
    const std::string probe =
        playtest::run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
                      path + "'");
    EXPECT_EQ(std::atoi(probe.c_str()), int(frames.size() - first_key));
    EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);
}

// The live kind (the JSON API's preview) and remote playback.
INSTANTIATE_TEST_SUITE_P(Kinds, RecordWithPictureCallback, ::testing::Values(2, 1));

}  // namespace
}  // namespace record_pictures_test
