// Record downloads over the private road against devsim's download side: every frame the device
// sent lands in the record files in order (read back with the record-file reader), a dropped link
// is resumed without loss or repeats, files split at key frames past the size limit, downloads by
// time end after their segments, refusals end the task, and a pause and resume append to the file.
#include "BaseRecordFile.h"
#include "protocols/DownloadDevice.h"
#include "record_read.h"
#include "worker_bed.h"
#include "workers/DevDownloadRecordImpl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

using namespace workers_test;
using devsim::DownloadDevice;
using devsim::DownloadDeviceConfig;
using devsim::Recording;

namespace download_test {

namespace {

constexpr uint64_t kDay = 1765000000;  // 2025-12-06 05:46:40 UTC

using workers_test::read_frames;

// The static is set up once per process, so the directory is emptied on the first call only; later
// calls keep the files already downloaded. The process id keeps parallel runs apart.
std::string dir()
{
    static const std::string d = [] {
        std::string p = ::testing::TempDir() + "/download_" + std::to_string(::getpid());
        std::system(("rm -rf '" + p + "' && mkdir -p '" + p + "'").c_str());
        return p;
    }();
    return d;
}

std::vector<std::string> files_starting(const std::string& prefix)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir().c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                out.push_back(dir() + "/" + e->d_name);
        ::closedir(d);
    }
    // readdir gives no fixed order. Sorted, "split1.avi" comes before "split1_2025-..." because
    // '.' is lower than '_', and the stamped names follow in time order.
    std::sort(out.begin(), out.end());
    return out;
}

struct Event {
    uint32_t code, value, index;
};

// Collects what a download reports through its user pointer. It adds up over all downloads of a
// test, so a second download starts with the first one's events still in it.
struct DownloadSink {
    Recorder<Event> rec;
    std::atomic<int> offered{0};
    // Counts the frames offered; every one is written.
    static int data(const void*, uint32_t, void* user)
    {
        ++static_cast<DownloadSink*>(user)->offered;
        return 1;
    }
    static void status(uint32_t code, uint32_t value, uint32_t index, void* user)
    {
        static_cast<DownloadSink*>(user)->rec.add(code, Event{code, value, index});
    }
    // Keeps the events in order of arrival but leaves out progress, whose number isn't fixed, so
    // tests can compare the rest exactly.
    std::vector<Event> ends()
    {
        std::vector<Event> out;
        for (auto& e : rec.events())
            if (e.first != wznet::JTNetMsgDownloadPercent)
                out.push_back(e.second);
        return out;
    }
};

JTNetRecordTime t_of(uint64_t s) { return wznet::record_time_of(s); }

// A 76-byte search record of a recording.
std::vector<uint8_t> record_of(const Recording& r)
{
    std::vector<uint8_t> v(76, 0);
    wznet::store_le32(v.data(), 76);
    wznet::put_record_time(v.data() + 4, t_of(r.begin_s));
    // The recordings run at 25 video frames a second and the division drops the rest: 60 frames
    // end 2 s after the begin, 45 frames 1 s after it.
    wznet::put_record_time(v.data() + 12, t_of(r.begin_s + r.frames / 25));
    // The size field is the sum of all frames the device builds for this recording.
    size_t bytes = 0;
    for (const auto& f : DownloadDevice::frames_of(r, 0))
        bytes += f.size();
    wznet::store_le32(v.data() + 24, static_cast<uint32_t>(bytes));
    return v;
}

// A test calls serve(), waits for conn, then starts a download. Members are destroyed in reverse
// order, sink before conn and dev, so a test must stop its downloads before it ends.
class Download : public WorkerTest {
protected:
    // Attaches the download side before logging in. It may be called again within a test: dev and
    // conn are then replaced by a new device and login.
    std::shared_ptr<DownloadDevice> serve(DownloadDeviceConfig cfg, devsim::MediaSessionConfig m = {})
    {
        dev = host.add(m);
        auto d = std::make_shared<DownloadDevice>(std::move(cfg));
        d->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return d;
    }
    // Starts a download by file of the catalogue's recordings into dir()/<prefix>N.<ext>.
    void* by_file(const std::vector<Recording>& recs, const std::string& prefix, const std::string& ext,
                  int max_mb = 0)
    {
        records.clear();
        // Names lie in slots of 512 zeroed bytes, in the order of the records: the second starts
        // at byte 512. A path must be shorter than its slot to stay terminated. File numbers start
        // at 1, so recs[0] goes to <prefix>1.
        names.assign(recs.size() * 512, 0);
        for (size_t i = 0; i < recs.size(); ++i) {
            auto r = record_of(recs[i]);
            records.insert(records.end(), r.begin(), r.end());
            const std::string n = dir() + "/" + prefix + std::to_string(i + 1) + ext;
            std::memcpy(names.data() + i * 512, n.c_str(), n.size());
        }
        JTNetDownloadByFileParam p{};
        p.channel = 1;
        p.list_type = 2;
        p.records = records.data();
        p.file_names = names.data();
        p.count = static_cast<int32_t>(recs.size());
        p.status_callback = &DownloadSink::status;
        p.user = &sink;
        p.max_single_file_mb = max_mb;
        // Without count_frames the download runs with no data callback at all, and the frames
        // still go to the file.
        p.data_callback = count_frames ? &DownloadSink::data : nullptr;
        return JTNetStartDownloadByFile(conn->handle(), &p);
    }
    // Satisfied by the first close in the sink. A test with several downloads has to wait for a
    // rising count instead, or an earlier close would end the wait at once.
    bool wait_close(int ms = 20000) { return sink.rec.wait_code(wznet::JTNetMsgDownloadClose, 1, ms); }

    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
    DownloadSink sink;
    bool count_frames = false;
    // Members, not locals of by_file, so the buffers passed to the download remain valid after
    // by_file returns.
    std::vector<uint8_t> records;
    std::vector<char> names;
};

Frames cat(const Frames& a, const Frames& b)
{
    Frames out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

TEST(DownloadTimes, CalendarSecondsAndSplitNames)
{
    // The result is in seconds, despite the function's name. The 2000-03-01 case lies just after a
    // leap day in a century year.
    EXPECT_EQ(wznet::convert_utc_to_microsecond(JTNetRecordTime{1970, 1, 1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(wznet::convert_utc_to_microsecond(JTNetRecordTime{2000, 3, 1, 0, 0, 0, 0}), 951868800);
    EXPECT_EQ(wznet::convert_utc_to_microsecond(JTNetRecordTime{2024, 12, 31, 23, 59, 59, 0}), 1735689599);
    EXPECT_EQ(wznet::convert_utc_to_microsecond(t_of(kDay)), static_cast<int32_t>(kDay));
    // The stamp is in microseconds and is rounded to the nearest second: .6 s past 23:59:59
    // becomes midnight of the next year, .4 s stays. The second case also shows that a dot in a
    // directory name isn't taken for the extension.
    EXPECT_EQ(wznet::split_file_name("/a/b/rec.avi", 1735689599600000ull), "/a/b/rec_2025-01-01_00-00-00.avi");
    EXPECT_EQ(wznet::split_file_name("/a/b.c/rec.dat", 1735689599400000ull), "/a/b.c/rec_2024-12-31_23-59-59.dat");
}

TEST_F(Download, ByFileDeliversEveryFrameIntoItsFile)
{
    std::vector<Recording> recs{{kDay, 60}, {kDay + 100, 45}, {kDay + 200, 30}};
    auto dd = serve({recs});
    ASSERT_TRUE(conn->wait());
    void* h = by_file(recs, "all", ".dat");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_close());
    JTNetStopDownloadFile(&h);
    std::vector<uint32_t> ends;
    for (auto& e : sink.ends())
        ends.push_back(e.code * 10 + e.index);
    EXPECT_EQ(ends, (std::vector<uint32_t>{2910, 2911, 2912, 2900}));
    for (size_t i = 0; i < recs.size(); ++i)
        EXPECT_EQ(frames_differ(read_frames(dir() + "/all" + std::to_string(i + 1) + ".dat"), DownloadDevice::frames_of(recs[i], i)), "") << i;
    auto reqs = dd->requests();
    // All three records travel in one request rather than one per file.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].by_time);
    EXPECT_EQ(reqs[0].form, 1);
    EXPECT_EQ(reqs[0].records.size(), 3u);
}

TEST_F(Download, ADroppedLinkResumesFromTheCurrentRecordWithoutLossOrRepeats)
{
    std::vector<Recording> recs{{kDay, 40}, {kDay + 100, 80}, {kDay + 200, 30}};
    DownloadDeviceConfig cfg{recs};
    // Each video frame has an audio frame, so this is all 80 frames of the first recording and 53
    // pairs of the second.
    cfg.drop_after_frames = 2 * 40 + 2 * 53;  // inside the second recording
    auto dd = serve(cfg, [] {
        devsim::MediaSessionConfig m;
        m.srp_mode = 2;  // frames in packs
        return m;
    }());
    ASSERT_TRUE(conn->wait());
    void* h = by_file(recs, "drop", ".dat");
    ASSERT_TRUE(wait_close());
    JTNetStopDownloadFile(&h);
    // Resuming at a key frame goes back over frames already received, so this comparison catches
    // repeats as well as gaps.
    for (size_t i = 0; i < recs.size(); ++i)
        EXPECT_EQ(frames_differ(read_frames(dir() + "/drop" + std::to_string(i + 1) + ".dat"), DownloadDevice::frames_of(recs[i], i)), "") << i;
    auto reqs = dd->requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(reqs[1].records.size(), 2u);  // records 2 and 3 only
    // The second record now begins at its last key frame before the drop (frame 51, 2 s in).
    const auto& r = reqs[1].records[0];
    // The record's begin time has a two-byte year at byte 4, then one byte each for month, day,
    // hour, minute and second.
    EXPECT_EQ(wznet::convert_utc_to_microsecond(JTNetRecordTime{wznet::load_le16(r.data() + 4), r[6], r[7], r[8], r[9], r[10], 0}),
              static_cast<int32_t>(kDay + 100 + 2));
}

// The link drops after frame 107, video frame 54, before the audio frame that carries its stamp.
// Resumed after the drop (in packs or in envelopes) or paused and resumed in the wait after it,
// the download keeps that audio frame and every other one.
TEST_F(Download, AResumedDownloadKeepsTheAudioFrameOnTheLastVideoStamp)
{
    struct Case {
        const char* name;
        int srp_mode;
        bool pause;
    } const cases[] = {{"dropped_packs", 2, false}, {"dropped_envelopes", 4, false}, {"paused", 4, true}};
    // The sink is shared by all cases, so closes are counted across them: the third case waits for
    // the third close.
    int closes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec{kDay, 80};
        // Gives each audio frame the same stamp as its video frame. A resume that skipped
        // everything up to the last stamp would lose the audio frame.
        rec.audio_after_us = 0;
        DownloadDeviceConfig cfg{{rec}};
        cfg.drop_after_frames = 2 * 53 + 1;
        devsim::MediaSessionConfig m;
        m.srp_mode = c.srp_mode;
        auto dd = serve(cfg, m);
        ASSERT_TRUE(conn->wait());
        // A pause comes while the worker waits to reconnect.
        ScopedBackoff backoff(c.pause ? wznet::backoff_settings{10000, 10000, 20000} : kShortBackoff);
        count_frames = true;
        sink.offered = 0;
        const std::string prefix = std::string(c.name) + "_";
        void* h = by_file({rec}, prefix, ".dat");
        ASSERT_NE(h, nullptr);
        if (c.pause) {
            // Polls for up to 10 s. Exactly 107 frames means that the link has dropped at the
            // chosen point and nothing has been sent again yet.
            for (int i = 0; i < 2000 && sink.offered < 107; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(sink.offered.load(), 107);
            JTNetPauseDownloadFile(&h);
            JTNetResumeDownloadFile(&h);
        }
        ASSERT_TRUE(sink.rec.wait_code(wznet::JTNetMsgDownloadClose, ++closes, 20000));
        JTNetStopDownloadFile(&h);
        EXPECT_EQ(frames_differ(read_frames(dir() + "/" + prefix + "1.dat"), DownloadDevice::frames_of(rec, 0)), "");
        // One request before the drop and one after it. Each case has its own device, so the count
        // starts afresh.
        EXPECT_EQ(dd->requests().size(), 2u);
    }
}

TEST_F(Download, FilesSplitAtTheFirstKeyFramePastTheLimit)
{
    // About 3.5 MiB with a key frame every 0.4 MiB.
    std::vector<Recording> recs{{kDay, 120, 10, 30000, false}};
    auto dd = serve({recs});
    ASSERT_TRUE(conn->wait());
    void* h = by_file(recs, "split", ".avi", 1);
    ASSERT_TRUE(wait_close());
    JTNetStopDownloadFile(&h);
    auto pieces = files_starting("split1");
    // A piece ends at the first key frame past 1 MiB, so it can reach about 1.4 MiB, and 3.5 MiB
    // needs at least three.
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces.front(), dir() + "/split1.avi");
    Frames all;
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto f = read_frames(pieces[i]);
        ASSERT_FALSE(f.empty()) << pieces[i];
        // Byte 4 of a frame is its type letter; each piece must open with a key frame to be
        // playable alone.
        EXPECT_EQ(f.front()[4], 'I');
        if (i > 0) {
            // The first piece keeps the requested name. Later ones are named after the stamp of
            // their first frame, eight little-endian bytes at offset 16.
            EXPECT_EQ(pieces[i], wznet::split_file_name(dir() + "/split1.avi", wznet::load_le64(f.front().data() + 16)));
        }
        all = cat(all, f);
    }
    EXPECT_EQ(frames_differ(all, DownloadDevice::frames_of(recs[0], 0)), "");
}

TEST_F(Download, ByTimeEndsAfterItsSegments)
{
    std::vector<Recording> recs{{kDay, 50}, {kDay + 10, 50}};
    auto dd = serve({recs});
    ASSERT_TRUE(conn->wait());
    JTNetDownloadByTimeParam p{};
    p.channel = 2;
    p.begin = t_of(kDay);
    // The second recording starts at 10 s and its 50 frames last 2 s, so the range ends exactly
    // with it.
    p.end = t_of(kDay + 12);
    const std::string name = dir() + "/bytime.dat";
    std::snprintf(p.file_name, sizeof p.file_name, "%s", name.c_str());
    // Both recordings fall in the range, and the task ends once this many segments are through.
    p.segment_count = 2;
    p.status_callback = &DownloadSink::status;
    p.user = &sink;
    void* h = JTNetStartDownloadByTime(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_close());
    JTNetStopDownloadFile(&h);
    std::vector<uint32_t> ends;
    for (auto& e : sink.ends())
        ends.push_back(e.code);
    // Unlike a download by file, no 291 comes before the close, and both segments land in one
    // file.
    EXPECT_EQ(ends, std::vector<uint32_t>{290});
    EXPECT_EQ(frames_differ(read_frames(name), cat(DownloadDevice::frames_of(recs[0], 0), DownloadDevice::frames_of(recs[1], 1))), "");
    auto reqs = dd->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].by_time);
    EXPECT_EQ(reqs[0].form, 0);
    // The caller gives only times, yet the request still carries one 76-byte record.
    ASSERT_EQ(reqs[0].records.size(), 1u);
    EXPECT_EQ(reqs[0].records[0].size(), 76u);
}

TEST_F(Download, ARefusalEndsTheTaskWithItsCode)
{
    std::vector<Recording> recs{{kDay, 20}};
    DownloadDeviceConfig cfg{recs};
    cfg.refuse_ack = 407;
    auto dd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = by_file(recs, "refused", ".dat");
    // The device's refusal, 407, reaches the caller as status 310.
    ASSERT_TRUE(sink.rec.wait_code(310));
    JTNetStopDownloadFile(&h);
    // The refusal is the only ending reported, with no close after it, and unlike a dropped link
    // it isn't followed by another request.
    EXPECT_EQ(sink.ends().size(), 1u);
    EXPECT_EQ(dd->requests().size(), 1u);
}

TEST_F(Download, ANameWithoutExtensionIsAStorageError)
{
    std::vector<Recording> recs{{kDay, 20}};
    auto dd = serve({recs});
    ASSERT_TRUE(conn->wait());
    // The empty extension gives a path ending in "noext1". The storage error then stands alone,
    // without a close.
    void* h = by_file(recs, "noext", "");
    ASSERT_TRUE(sink.rec.wait_code(wznet::JTNetMsgDownloadStorageFileError));
    JTNetStopDownloadFile(&h);
    EXPECT_EQ(sink.ends().size(), 1u);
}

TEST_F(Download, PauseAndResumeAppendToTheSameFile)
{
    std::vector<Recording> recs{{kDay, 200, 10, 20000, true}};
    DownloadDeviceConfig cfg{recs};
    // Slows the device down so that the pause comes while the recording is still being sent.
    cfg.pace_ms = 2;
    auto dd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = by_file(recs, "pause", ".dat");
    // Waits for progress above 1, so part of the recording has arrived before the pause and the
    // resume has something to continue.
    ASSERT_TRUE(sink.rec.wait([](const auto& e) {
        return std::any_of(e.begin(), e.end(), [](const auto& x) { return x.first == 295 && x.second.value > 1; });
    }));
    JTNetPauseDownloadFile(&h);
    // A pause leaves the handle set; the resume and the final stop use the same one.
    ASSERT_NE(h, nullptr);
    JTNetResumeDownloadFile(&h);
    ASSERT_TRUE(wait_close(60000));
    JTNetStopDownloadFile(&h);
    // The file must equal the whole recording, so neither a gap nor a repeat at the pause goes
    // unnoticed. The number of requests is left open.
    EXPECT_EQ(frames_differ(read_frames(dir() + "/pause1.dat"), DownloadDevice::frames_of(recs[0], 0)), "");
    EXPECT_GE(dd->requests().size(), 1u);
}
}  // namespace download_test
