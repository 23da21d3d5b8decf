// Local recording into the three record formats: real H.264 frames, size splits with their
// time-stamped names, switches; files read back by the record readers and by ffprobe.
#include "recording/LocalRecorder.h"
#include "player_test_files.h"
#include "test_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>

using jtplay::LocalRecorder;
using rectest::Frame;

namespace {

// A live stream: the H.264 clip repeated with running times and numbers, at least min_bytes.
std::vector<Frame> LiveStream(int repeats, uint64_t start_us, size_t min_bytes = 0) {
    // The loop below overwrites the frame head in place: the number at byte 8 and the time at
    // bytes 16 and 24, little-endian. A change to the head's layout has to be followed here.
    auto clip = rectest::cut_frames(rectest::Media::h264, start_us);
    size_t clip_bytes = 0;
    for (const Frame& f : clip)
        clip_bytes += f.bytes.size();
    // Rounds up so that the repeats reach min_bytes: 3445728 wanted from a clip of 1000000 bytes
    // gives 4. A min_bytes of 0 gives 0 and leaves the caller's repeats; the check keeps an empty
    // clip from dividing by zero.
    if (clip_bytes > 0)
        repeats = std::max(repeats, int((min_bytes + clip_bytes - 1) / clip_bytes));
    std::vector<Frame> out;
    // Runs on across the repeats, and the time is derived from it, so frame 50 lies 2000000 us
    // after the start wherever the clip begins again.
    uint32_t number = 0;
    for (int r = 0; r < repeats; ++r)
        for (const Frame& f : clip) {
            Frame g = f;
            const uint64_t t = start_us + uint64_t(number) * 40000;  // 25 fps
            wznet::store_le64(g.bytes.data() + 16, t);
            wznet::store_le64(g.bytes.data() + 24, t);
            wznet::store_le32(g.bytes.data() + 8, number++);
            out.push_back(std::move(g));
        }
    return out;
}

// A view into the frame's own bytes, not a copy: the Frame must outlive the pointer, and writes
// through it change the Frame.
__JT_FRAME_S__* Head(Frame& f) { return reinterpret_cast<__JT_FRAME_S__*>(f.bytes.data()); }

// Sorted because readdir promises no order; names with a leading dot, "." and ".." among them, are
// skipped. A directory that can't be opened gives an empty list.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that can't be opened gives no frames, so the caller's check on the count fails instead of
// a null reader being used.
std::vector<Frame> ReadBack(const std::string& path) {
    auto r = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    if (!r)
        return {};
    return rectest::read_frames(*r);
}

// What the recorder reported: messages[0] counts kMsgOpenFailed, messages[1] any other code, and
// snapshots holds the picture paths in the order of the calls.
struct Recorded {
    std::vector<std::string> messages_31_32;
    std::vector<std::string> snapshots;
    int messages[2] = {0, 0};
};

// The handlers hold a reference to rec, so it must outlive the recorder; the tests declare it
// first for that reason.
LocalRecorder::Events Track(Recorded& rec) {
    LocalRecorder::Events ev;
    ev.message = [&rec](int code) { ++rec.messages[code == LocalRecorder::kMsgOpenFailed ? 0 : 1]; };
    // The path is noted whatever the answer, so a snapshot asked for a second time would show up
    // as an extra entry. The answer is true just for a key frame.
    ev.snapshot = [&rec](const __JT_FRAME_S__*, const __JT_FRAME_S__* frame, const std::string& path) {
        rec.snapshots.push_back(path);
        return frame->type == 'I';
    };
    return ev;
}

// The parameter is the file extension, the one thing that differs between the runs of the test.
class RecordFormat : public ::testing::TestWithParam<std::string> {};

// Predicts the file names with a byte count of its own while recording, then compares them with
// the directory, the frames read back and the snapshot paths.
TEST_P(RecordFormat, SizeSplitsKeepEveryFrameUnderDerivedNames) {
    player_test::TempDir tmp;
    const std::string dir = tmp.Path();
    const std::string ext = GetParam();
    const std::string path = dir + "/clip." + ext;
    const std::string pic = dir + "/clip.bmp";
    // 2024-05-06 07:08:09 UTC; enough bytes for three splits of 1 MiB.
    auto stream = LiveStream(1, 1714979289000000ull, 3 * 1048576 + 300000);
    Recorded rec;
    LocalRecorder r(Track(rec));
    ASSERT_EQ(r.StartEx(path.c_str(), pic.c_str(), 1, nullptr, nullptr), 0);
    std::vector<std::string> expected{"clip." + ext};
    uint64_t written = 0;
    // Points into stream, which must not grow or move while recording.
    const Frame* last_key = nullptr;
    for (Frame& f : stream) {
        // Counted before the check, so the key frame that triggers a split belongs to the old
        // file's size. At 1040000 bytes a key frame of 20000 makes 1060000, past 1048576: a new
        // name is expected and the count restarts at 0, although that key frame also opens the new
        // file.
        written += f.bytes.size();
        // The frame that finds the file past 1 MiB, if an 'I' frame, starts the next file.
        if (written > 1048576 && f.type() == 'I') {
            expected.push_back(LocalRecorder::SplitName(path, f.time()).substr(dir.size() + 1));
            written = 0;
        }
        // Passes the key frame before this one; last_key moves on after the call, so a key frame
        // comes with its predecessor and the first frame with null.
        r.Record(Head(f), last_key ? reinterpret_cast<const __JT_FRAME_S__*>(last_key->bytes.data()) : nullptr);
        if (f.type() == 'I')
            last_key = &f;
    }
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(r.Stop(begin, end), 0);
    EXPECT_FALSE(r.Recording());
    EXPECT_EQ(rec.messages[0] + rec.messages[1], 0);
    ASSERT_GE(expected.size(), 3u) << "the stream should split at least twice";
    // Minutes and seconds stay open because the place of the split depends on the sizes of the
    // clip's frames.
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex("clip_2024-05-06-07-[0-9][0-9]-[0-9][0-9]\\." + ext))(expected[1]))
        << expected[1];
    auto files = Files(dir);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    // Every frame of the stream is in the files, in order; a split's key frame ends the old file
    // and starts the new one.
    std::vector<std::string> ordered = expected;
    // Recording order: the unstamped first file, then the rest by name, which is time order
    // because the stamp has fixed-width fields from year to second. The b != a test makes a name
    // not less than itself, as std::sort requires.
    std::sort(ordered.begin(), ordered.end(), [&](const std::string& a, const std::string& b) {
        if (a == "clip." + ext || b == "clip." + ext)
            return a == "clip." + ext && b != a;
        return a < b;
    });
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < ordered.size(); ++i) {
        auto frames = ReadBack(dir + "/" + ordered[i]);
        ASSERT_FALSE(frames.empty()) << ordered[i];
        EXPECT_EQ(frames.front().type(), 'I') << ordered[i];
        for (size_t k = 0; k < frames.size(); ++k) {
            const uint32_t n = wznet::load_le32(frames[k].bytes.data() + 8);
            // The repeated key frame is compared with the last number of the file before and not
            // added again, so numbers must come out as 0, 1, 2 and so on without a gap or a
            // double.
            if (i > 0 && k == 0)
                EXPECT_EQ(n, numbers.back()) << "split key frame repeated at the start of " << ordered[i];
            else
                numbers.push_back(n);
        }
        if (ext == "mp4") {
            // Every sample decoded by ffmpeg.
            auto probe = rectest::ffprobe_flat(
                "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames,codec_name", dir + "/" + ordered[i]);
            EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264");
            EXPECT_EQ(probe["streams.stream.0.nb_read_frames"], std::to_string(frames.size())) << ordered[i];
        } else if (ext == "avi") {
            // The AVI record layout keeps each frame's head behind its chunk, outside the chunk's
            // size, which ffmpeg's packet reader does not follow; its header view counts frames.
            auto probe = rectest::ffprobe_flat("-select_streams v:0 -show_entries stream=nb_frames,codec_name",
                                               dir + "/" + ordered[i]);
            EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264");
            EXPECT_EQ(probe["streams.stream.0.nb_frames"], std::to_string(frames.size())) << ordered[i];
        }
    }
    ASSERT_EQ(numbers.size(), stream.size());
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i);
    // One snapshot per file, named like the file.
    ASSERT_EQ(rec.snapshots.size(), expected.size());
    EXPECT_EQ(rec.snapshots[0], pic);
    // Relies on snapshots having arrived in recording order, the order of the sorted names; index
    // 0 is the picture path given at the start and is checked above.
    for (size_t i = 1; i < rec.snapshots.size(); ++i) {
        const std::string stem = ordered[i].substr(0, ordered[i].rfind('.'));
        EXPECT_EQ(rec.snapshots[i], dir + "/" + stem + ".bmp");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordFormat, ::testing::Values("mp4", "avi", "jav"));

// A time of 09.6 s becomes second 10. The stamp goes before the last dot, so "a.b.avi" keeps "a.b"
// as its stem, and a name without a dot gets the stamp at its end.
TEST(LocalRecorder, SplitNameRoundsToTheSecondInUtc) {
    EXPECT_EQ(LocalRecorder::SplitName("/x/clip.mp4", 1714979289000000ull), "/x/clip_2024-05-06-07-08-09.mp4");
    EXPECT_EQ(LocalRecorder::SplitName("/x/clip.mp4", 1714979289600000ull), "/x/clip_2024-05-06-07-08-10.mp4");
    EXPECT_EQ(LocalRecorder::SplitName("/x/clip", 0), "/x/clip_1970-01-01-00-00-00");
    EXPECT_EQ(LocalRecorder::SplitName("a.b.avi", 0), "a.b_1970-01-01-00-00-00.avi");
}

TEST(LocalRecorder, StartRulesAndTimeRange) {
    player_test::TempDir tmp;
    const std::string dir = tmp.Path();
    Recorded rec;
    LocalRecorder r(Track(rec));
    // A name without an extension is refused, and so is a path whose directory doesn't exist;
    // neither leaves the recorder running.
    EXPECT_EQ(r.Start((dir + "/nodot").c_str(), nullptr, 0), -1);
    EXPECT_EQ(r.Start((dir + "/missing/a.mp4").c_str(), nullptr, 0), -1);
    EXPECT_FALSE(r.Recording());
    ASSERT_EQ(r.Start((dir + "/a.avi").c_str(), nullptr, 1), 0);
    EXPECT_TRUE(r.RecordAtOutput());
    EXPECT_EQ(r.Start((dir + "/b.avi").c_str(), nullptr, 0), 0);  // already recording: nothing changes
    auto stream = LiveStream(1, 1714979289000000ull);
    for (Frame& f : stream)
        r.Record(Head(f), nullptr);
    uint64_t b = 0, e = 0;
    // The range is not to be had while the recording runs; Stop closes the file and delivers it.
    EXPECT_EQ(r.GetPlayFileTimeRange(b, e), -1);
    EXPECT_EQ(r.Stop(b, e), 0);
    EXPECT_EQ(b, stream.front().time());
    EXPECT_EQ(e, stream.back().time());
    // The second Start answered 0 but must not have created b.avi.
    EXPECT_EQ(Files(dir), std::vector<std::string>{"a.avi"});
    EXPECT_TRUE(rec.snapshots.empty());
}

// The stop reads the range of the file it has just closed: from the first key frame to the last
// frame (the private format's range ends at its last key frame).
struct RangeCase {
    const char* extension;
    // True where the range's end is the time of the last key frame instead of the last frame.
    bool ends_at_key;
};

class StopRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(StopRange, StopReportsTheRecordedRange) {
    const RangeCase k = GetParam();
    player_test::TempDir tmp;
    Recorded rec;
    LocalRecorder r(Track(rec));
    ASSERT_EQ(r.Start(tmp.File(std::string("range.") + k.extension).c_str(), nullptr, 0), 0);
    // Two rounds of the 50-frame clip make 100 frames with a key frame at each tenth. The last key
    // frame is number 90, at 3600000 us, and the last frame is 99, at 3960000 us, so the two
    // possible ends can't be confused.
    auto stream = LiveStream(2, 1714979289000000ull);
    ASSERT_EQ(stream.front().bytes[4], 'I');
    uint64_t last_key = 0;
    for (Frame& f : stream) {
        if (f.bytes[4] == 'I')
            last_key = f.time();
        r.Record(Head(f), nullptr);
    }
    uint64_t b = 0, e = 0;
    EXPECT_EQ(r.Stop(b, e), 0);
    EXPECT_EQ(b, stream.front().time()) << k.extension;
    EXPECT_EQ(e, k.ends_at_key ? last_key : stream.back().time()) << k.extension;
}

INSTANTIATE_TEST_SUITE_P(Formats, StopRange,
                         ::testing::Values(RangeCase{"mp4", false}, RangeCase{"avi", false}, RangeCase{"jav", true}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.extension); });

TEST(LocalRecorder, SwitchAtKeyFrameWithVFramePrecededByItsKey) {
    player_test::TempDir tmp;
    const std::string dir = tmp.Path();
    Recorded rec;
    LocalRecorder r(Track(rec));
    ASSERT_EQ(r.StartEx((dir + "/one.jav").c_str(), nullptr, 0, nullptr, nullptr), 0);
    auto stream = LiveStream(1, 1714979289000000ull);
    // Frames 0..14 to the first file, then a switch; frame 15 is a P frame sent as 'V'.
    const Frame* key = nullptr;
    for (size_t i = 0; i < 15; ++i) {
        r.Record(Head(stream[i]), key ? reinterpret_cast<const __JT_FRAME_S__*>(key->bytes.data()) : nullptr);
        if (stream[i].type() == 'I')
            key = &stream[i];
    }
    // Key frames are 0 and 10, so frame 10 is the one that has to open the second file.
    ASSERT_EQ(key, &stream[10]);
    // Accepted, but carried out with a later frame; until then a second request is refused.
    EXPECT_EQ(r.Switch((dir + "/two.jav").c_str(), nullptr), 0);
    EXPECT_EQ(r.Switch((dir + "/three.jav").c_str(), nullptr), -1);
    // A copy, so that the stream keeps its own frame 15 unchanged.
    Frame v = stream[15];
    v.bytes[4] = 'V';
    r.Record(Head(v), reinterpret_cast<const __JT_FRAME_S__*>(key->bytes.data()));
    for (size_t i = 16; i < 20; ++i)
        r.Record(Head(stream[i]), reinterpret_cast<const __JT_FRAME_S__*>(key->bytes.data()));
    uint64_t b, e;
    r.Stop(b, e);
    EXPECT_EQ(r.CurrentPath(), "");
    auto one = ReadBack(dir + "/one.jav");
    auto two = ReadBack(dir + "/two.jav");
    ASSERT_EQ(one.size(), 15u);
    // Key frame 10, frame 15 as 'V', and frames 16 to 19 make six. Without the key frame in front,
    // the second file would begin with a frame that can't be decoded alone.
    ASSERT_EQ(two.size(), 6u);
    EXPECT_EQ(two[0].type(), 'I');
    EXPECT_EQ(wznet::load_le32(two[0].bytes.data() + 8), 10u);
    EXPECT_EQ(wznet::load_le32(two[1].bytes.data() + 8), 15u);
    EXPECT_EQ(two[1].type(), 'V');
    EXPECT_EQ(rec.messages[0] + rec.messages[1], 0);
}

TEST(LocalRecorder, FailedSwitchKeepsTheOldFileAndStaysPending) {
    player_test::TempDir tmp;
    const std::string dir = tmp.Path();
    Recorded rec;
    LocalRecorder r(Track(rec));
    ASSERT_EQ(r.StartEx((dir + "/one.mp4").c_str(), nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(r.Switch((dir + "/nodot").c_str(), nullptr), -1);  // refused at once
    // Accepted because the name has an extension; the missing directory shows only when a key
    // frame makes the recorder open the file. The refused request above left nothing pending, or
    // this one would get -1.
    EXPECT_EQ(r.Switch((dir + "/missing/two.mp4").c_str(), nullptr), 0);
    auto stream = LiveStream(1, 1714979289000000ull);
    for (Frame& f : stream)
        r.Record(Head(f), nullptr);
    // The open is tried again at frames 0, 10, 20, 30 and 40, with a message for each failure.
    EXPECT_EQ(rec.messages[0], 5);  // one per key frame (every 10th of 50)
    EXPECT_EQ(r.Switch((dir + "/three.mp4").c_str(), nullptr), -1);  // still pending
    uint64_t b, e;
    r.Stop(b, e);
    // Frames go on into the old file while the switch keeps failing, so none of the 50 is lost.
    EXPECT_EQ(ReadBack(dir + "/one.mp4").size(), stream.size());
}

TEST(LocalRecorder, WriteFailuresAreReportedAndCrossDayForwarded) {
    player_test::TempDir tmp;
    const std::string dir = tmp.Path();
    Recorded rec;
    auto ev = Track(rec);
    int cross = 0, calls = 0;
    ev.cross_day = [&] { ++cross; };
    // Call 2 answers 2, which must raise cross_day once; calls 3, 6 and 9 answer -1, which must
    // raise three messages; the other calls answer 0 and must raise nothing.
    ev.write = [&](CBaseRecordFile*, __JT_FRAME_S__*, int& size) {
        ++calls;
        EXPECT_GT(size, 40);
        return calls == 2 ? 2 : (calls % 3 == 0 ? -1 : 0);
    };
    LocalRecorder r(ev);
    ASSERT_EQ(r.StartEx((dir + "/a.jav").c_str(), nullptr, 0, nullptr, nullptr), 0);
    auto stream = LiveStream(1, 1714979289000000ull);
    for (size_t i = 1; i < 10; ++i)  // P frames only: the writer hook sees every one
        r.Record(Head(stream[i]), nullptr);
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(cross, 1);
    EXPECT_EQ(rec.messages[1], 3);
}

}  // namespace
