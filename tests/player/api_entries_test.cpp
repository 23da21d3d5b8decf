// The flat API's entry points without an operation behind them, and the two record entries that
// build their request records from plain arguments.
#include "player_media.h"

#include "JTPlay.h"
#include "record/PlayRecordFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One API entry with the result it must give. Every call takes a handle so that the table can be
// run uniformly; entries that have no handle parameter ignore it.
struct FixedAnswer {
    const char* name;
    std::function<int(JTPLAY_HANDLE)> call;
    int want;
};

const std::vector<FixedAnswer>& fixed_answers()
{
    // Static, so the lambdas can name it without a capture.
    static uint8_t buf[64];
    // The last two entries discard what the call gives and answer 0 through the comma operator, so
    // for them the test shows only that the call returns and leaves the compared settings alone.
    static const std::vector<FixedAnswer> table = {
        {"JTPlayHardwareStretch", [](JTPLAY_HANDLE h) { return JTPlayHardwareStretch(h, 1); }, -1},
        {"JTPlaySetPlayVolume", [](JTPLAY_HANDLE) { return JTPlaySetPlayVolume(30); }, -1},
        {"JTPlayGetPlayVolume", [](JTPLAY_HANDLE) { return JTPlayGetPlayVolume(); }, -1},
        {"JTPlaySetMute", [](JTPLAY_HANDLE h) { return JTPlaySetMute(h, 1); }, -1},
        {"JTPlaySetPlayVolume_bysoft", [](JTPLAY_HANDLE h) { return JTPlaySetPlayVolume_bysoft(h, 30); }, -1},
        {"JTPlayRegisterDecCallback", [](JTPLAY_HANDLE h) { return JTPlayRegisterDecCallback(h, buf, buf); }, -1},
        {"JTPlayImageCallback", [](JTPLAY_HANDLE h) { return JTPlayImageCallback(h, buf, buf); }, -1},
        {"JTPlaySetRenderEffect", [](JTPLAY_HANDLE h) { return JTPlaySetRenderEffect(h, 2); }, -1},
        {"JTPlayGetAudioCaptureInfo", [](JTPLAY_HANDLE) { return JTPlayGetAudioCaptureInfo(buf); }, -1},
        {"JTPlaySetHardWareDecode", [](JTPLAY_HANDLE h) { return JTPlaySetHardWareDecode(h, 1); }, -1},
        {"JTPlayFishGetChnNums", [](JTPLAY_HANDLE h) { return JTPlayFishGetChnNums(h); }, -1},
        {"JTShowWaterMark", [](JTPLAY_HANDLE h) { return JTShowWaterMark(h, 1); }, 0},
        {"JTPlayRePaint", [](JTPLAY_HANDLE h) { return JTPlayRePaint(h); }, 0},
        {"JTPlaySetPlayPicSize", [](JTPLAY_HANDLE h) { return JTPlaySetPlayPicSize(h, 640, 480); }, -1},
        {"JTPlayGetPlayWnd", [](JTPLAY_HANDLE h) { return JTPlayGetPlayWnd(h); }, -1},
        {"JTPlayOpenPlayFileList", [](JTPLAY_HANDLE h) { return JTPlayOpenPlayFileList(h, "a.mp4", 1); }, -1},
        {"JTPlayGetImageiBpp", [](JTPLAY_HANDLE h) { return JTPlayGetImageiBpp(h); }, -1},
        {"JTPlayGetTotalFrames", [](JTPLAY_HANDLE h) { return JTPlayGetTotalFrames(h); }, -1},
        {"JTPlayGetListFrameNum", [](JTPLAY_HANDLE h) { return JTPlayGetListFrameNum(h); }, -1},
        {"JTPlaySetMicPlayVolume", [](JTPLAY_HANDLE h) { return JTPlaySetMicPlayVolume(h, 30); }, -1},
        {"JTPlayGetMicPlayVolume", [](JTPLAY_HANDLE h) { return JTPlayGetMicPlayVolume(h); }, -1},
        {"JTPlaySetMicMute", [](JTPLAY_HANDLE h) { return JTPlaySetMicMute(h, 1); }, -1},
        {"JTPlayGetMicMute", [](JTPLAY_HANDLE h) { return JTPlayGetMicMute(h); }, -1},
        {"JTPlayCapturePictureBuf", [](JTPLAY_HANDLE h) { return JTPlayCapturePictureBuf(h, buf, int(sizeof buf), 0); }, -1},
        {"JTPlayCapturePictureCallUser", [](JTPLAY_HANDLE h) { return JTPlayCapturePictureCallUser(h, buf, buf); }, -1},
        {"JTPlayGetCurrentFrameNo", [](JTPLAY_HANDLE h) { return JTPlayGetCurrentFrameNo(h); }, -1},
        {"JTUseWaterMarkDecorder", [](JTPLAY_HANDLE) { return JTUseWaterMarkDecorder(1), 0; }, 0},
        {"JTPlaySetRenderStatus", [](JTPLAY_HANDLE h) { return JTPlaySetRenderStatus(h, 1), 0; }, 0},
    };
    return table;
}

// Every entry answers its fixed result whatever the handle, and leaves the instance as it was.
TEST(JTPlayFixedAnswers, EveryEntryAnswersItsResultAndTouchesNothing)
{
    // Guards against an entry being lost from the table; adding one means raising this number.
    EXPECT_EQ(fixed_answers().size(), 28u);
    // Kind 5 is left out because no instance can be created for it.
    for (unsigned kind : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(kind);
        ASSERT_NE(h, nullptr);
        // Differs from the 30 that the table's volume entries pass, so a volume entry that did
        // reach the instance would show up in the comparison below.
        JTPlaySetPlayVolume_s(h, 64);
        // The values are read back, not assumed, so the test doesn't depend on whether a kind
        // keeps the volume just set.
        const int volume = JTPlayGetPlayVolume_s(h), mute = JTPlayGetMute_s(h), mode = JTPlayGetPlayMode(h);
        // The null handle goes first, then the live one: 28 entries on 2 handles for 7 kinds make
        // 392 calls.
        for (JTPLAY_HANDLE target : {static_cast<JTPLAY_HANDLE>(nullptr), h})
            for (const FixedAnswer& e : fixed_answers())
                EXPECT_EQ(e.call(target), e.want) << e.name << " kind " << kind << (target ? "" : " null handle");
        // Compared once after both passes, so a failure here names the kind but not the entry that
        // caused it.
        EXPECT_EQ(JTPlayGetPlayVolume_s(h), volume) << kind;
        EXPECT_EQ(JTPlayGetMute_s(h), mute) << kind;
        EXPECT_EQ(JTPlayGetPlayMode(h), mode) << kind;
        JTPlayDestroyPlayInstance(h);
    }
}

size_t frames_in(const std::string& path)
{
    // A file that can't be opened counts as zero frames, so the caller sees no difference between
    // a missing recording and an empty one.
    auto reader = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    if (!reader)
        return 0;
    size_t n = 0;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // The size is set back to the full buffer before each call, so none starts from a value left
    // by the previous one. Any nonzero result ends the count, whether it is the end of the file or
    // an error.
    for (int size = int(buf.size()); reader->ReadFrame(buf.data(), size) == 0; size = int(buf.size()))
        ++n;
    return n;
}

// JTPlayStartlocalrecord puts the path and the record-at-output flag where StartlocalrecordFile
// reads them; JTPlaySwitchRecordFile its path where the switch reads it. Recording on input
// writes every frame as it comes; recording at output writes none while nothing is played.
TEST(JTPlayRecordEntries, PlainArgumentsReachTheRecorder)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    const auto frames = playtest::cut_frames(c);
    // More than 20 frames leaves at least 10 on each side of the switch.
    ASSERT_GT(frames.size(), 20u);
    EXPECT_EQ(JTPlayStartlocalrecord(nullptr, "/tmp/x.avi", 0, 0), -1);
    EXPECT_EQ(JTPlaySwitchRecordFile(nullptr, "/tmp/x.avi", 0, 0), -1);
    // The flag goes in as the last argument of JTPlayStartlocalrecord; the second field says
    // whether frames must reach the files although playback is never started.
    struct Case {
        int at_output;
        bool written_on_input;
    } cases[] = {{0, true}, {1, false}};
    for (const Case& k : cases) {
        const std::string dir = playtest::temp_dir();
        const std::string first = dir + "/first.avi", second = dir + "/second.avi";
        // The instance gets no window and no JTPlayStartPlay, so nothing is output. That is what
        // makes the second case expect empty recordings.
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(JTPlayStartlocalrecord(h, first.c_str(), 24, k.at_output), 0);
        const size_t half = frames.size() / 2;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The switch is asked for before frame number half goes in: of 40 frames, 0 to 19 come
            // before it and 20 is the first after it.
            if (i == half) {
                ASSERT_EQ(JTPlaySwitchRecordFile(h, second.c_str(), 8, 12), 0);
            }
            // Input gets a copy through a mutable pointer, because the next case feeds the same
            // frames again.
            auto copy = frames[i];
            ASSERT_EQ(JTPlayInputNetFrame(h, copy.head(), int(copy.bytes.size())), 0);
        }
        uint64_t b = 0, e = 0;
        // Recording is stopped and the instance destroyed before the files are read back. The two
        // times are required by the call but not checked.
        ASSERT_EQ(JTPlayStoplocalrecord(h, &b, &e), 0);
        JTPlayDestroyPlayInstance(h);
        const size_t n1 = frames_in(first), n2 = frames_in(second);
        if (k.written_on_input) {
            // The first file may run past the middle. If 40 frames are switched at 20 and the next
            // key frame is 25, the files hold 25 and 15.
            EXPECT_GE(n1, half) << "the switch waits for the next key frame";
            EXPECT_GT(n2, 0u) << "the switch opened the second path";
            // The sum shows that no frame is lost or written twice at the switch.
            EXPECT_EQ(n1 + n2, frames.size());
        } else {
            EXPECT_EQ(n1 + n2, 0u);
        }
    }
}

}  // namespace
