// Remote playback and record download over the JSON media stream protocol against devsim's
// record side: every frame the device sent reaches the caller (playback) or the record file
// (download) in order, sealed ("A01") streams arrive in clear, flow control holds the device until
// a refusing caller asks for more, a dropped download resumes from its last key frame without loss
// or repeat, a pause and resume append to the same file, and bad starts are refused.
#include "stream_fixture.h"

#include "record_read.h"

#include <protocols/JsonRecordDevice.h>
#include <wz_net_record.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Its own namespace: the helpers below share names with other test files of the program.
namespace wz_net_record_test {

using namespace streamtest;
using namespace std::chrono_literals;
using devsim::DownloadDevice;
using devsim::JsonRecordConfig;
using devsim::JsonRecordDevice;
using devsim::Recording;

namespace {

constexpr uint64_t kDay = 1765000000;  // 2025-12-06 05:46:40 UTC

// Takes seconds, while wz::utc_text is given microseconds, hence the factor of a million.
std::string when(uint64_t s) { return wz::utc_text(s * 1000000); }

// "" when equal, else where the two runs of frames part.
std::string differ(const std::vector<Bytes>& got, const std::vector<Bytes>& want)
{
    // Runs to the longer of the two lengths, so a missing or extra tail counts as a difference;
    // the size tests come first and keep the indexing in range. With 3 frames got, 5 wanted and
    // the first 3 equal, the result is "at 3 of 5 (got 3)".
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        if (i >= got.size() || i >= want.size() || got[i] != want[i])
            return "at " + std::to_string(i) + " of " + std::to_string(want.size()) + " (got " +
                   std::to_string(got.size()) + ")";
    return "";
}

// Statuses of a kind, counted inside a Recorder::wait predicate (its lock is held there).
int seen(const Recorder& x, const std::string& text)
{
    int n = 0;
    // Reads the list directly, without locking, so outside a wait predicate the caller has to hold
    // the lock itself. The quotes put around the text make it match a whole JSON string, not part
    // of a longer one.
    for (auto& s : x.statuses)
        n += s.find("\"" + text + "\"") != std::string::npos;
    return n;
}

// Waits for a condition that no callback announces (the device's counters).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
{
    // A steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so one that already holds returns at once, and one
    // that comes true during the last sleep still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One way for the stream to travel. a01 becomes the device's a01_limit; v1 has to reach both the
// device's config and the session text, or the two ends would speak differently. The name ends up
// in the test's name.
struct Road {
    const char* name;
    uint32_t a01;
    bool v1;
};

// What a download's callbacks saw: statuses (the writes' and the per cents) and frames offered.
struct DownloadSink {
    Recorder r;
    // With the default of -1 no frame is refused.
    int refuse_from = -1;  // frames from this one on are refused (not written)
    // Atomic because a test polls it while the callbacks are still counting.
    std::atomic<int> offered{0};
    static void on_status(const char* json, void* user) { Recorder::on_status(json, &static_cast<DownloadSink*>(user)->r); }
    static int on_data(const uint8_t*, int, void* user)
    {
        auto* s = static_cast<DownloadSink*>(user);
        // n is the zero-based index of this frame, taken before the count goes up: with
        // refuse_from 10, frames 0 to 9 return 1 and the eleventh frame is the first to return 0.
        // Refused frames are counted as offered too.
        const int n = s->offered++;
        return s->refuse_from < 0 || n < s->refuse_from;
    }
    int last_percent()
    {
        // Stays -1 when no per cent was reported, which no test can mistake for progress. Later
        // statuses overwrite earlier ones, so the result is the newest figure, not the highest.
        int p = -1;
        for (auto& s : r.status_list()) {
            Json::Value v;
            if (Json::Reader().parse(s, v) && v["status"].asString() == "download percent")
                p = v["percent"].asInt();
        }
        return p;
    }
};

class WzNetRecord : public ::testing::Test {
protected:
    // googletest runs this once per suite, and the parameterised suite below inherits it, so a run
    // of the whole program calls it twice; whatever is added here has to bear being repeated.
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wz::set_stream_second_ms(50);
    }

    // The device gets the same kKeyHex that session() writes into the caller's text; change one
    // and the other has to follow.
    JsonRecordConfig config(std::vector<Recording> cat, uint32_t a01 = 0, bool v1 = false)
    {
        JsonRecordConfig c;
        c.key_hex = kKeyHex;
        c.catalogue = std::move(cat);
        c.a01_limit = a01;
        c.v1 = v1;
        return c;
    }

    // Gives the members without the enclosing braces, so that callers can append their own fields
    // before closing the object, or close it at once for a session renewal. Channel 2 is what the
    // playback test looks for in the request.
    static std::string session(uint16_t port, bool v1 = false)
    {
        return std::string("\"ip\":\"127.0.0.1\",\"media port\":") + std::to_string(port) +
               ",\"id\":\"record-id-1\",\"key\":\"" + kKeyHex + "\",\"channel\":2" + (v1 ? ",\"version\":\"v1\"" : "");
    }

    // A directory without a dot in its path: the extension of a record file name is what
    // follows its last dot.
    std::string dir()
    {
        // Made on first use, so tests that write no file leave nothing behind. The process id
        // keeps parallel runs apart, and the static counter keeps the tests of one process apart.
        if (dir_.empty()) {
            static int n = 0;
            dir_ = "/tmp/wznet_record_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
            std::filesystem::create_directories(dir_);
        }
        return dir_;
    }
    void TearDown() override
    {
        // An empty name means that dir() was never called and there is nothing to remove.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // The bytes of a recording's frames.
    static uint64_t bytes_of(const std::vector<Bytes>& frames)
    {
        // The sum goes into the start text as "file size", the total that the per cents are
        // measured against.
        uint64_t n = 0;
        for (auto& f : frames)
            n += f.size();
        return n;
    }

    // The sink is handed over as the user pointer, so it has to outlive the download: stop the
    // handle before the sink goes out of scope. A null resume asks for a fresh start.
    void* download(DownloadSink& s, const std::string& text, bool by_file, wznet::DownloadResumeInfo* resume = nullptr)
    {
        // This struct is gone when the helper returns, so the start calls must copy out of it
        // whatever they need later.
        wz_net_download_param p{text.c_str(), &DownloadSink::on_status, &DownloadSink::on_data, &s, resume};
        return by_file ? wz_net_start_download_by_file(&p) : wz_net_start_download_by_time(&p);
    }

    DeviceHost host;
    std::string dir_;
};

class WzNetRecordRoads : public WzNetRecord, public ::testing::WithParamInterface<Road> {};

TEST_P(WzNetRecordRoads, PlaybackHandsOnEveryFrameInOrderThroughSeveralWindows)
{
    // 120 video frames with an audio frame for each make 240. At 10 a second they cover 12 s, so
    // the 60 s asked for below take in the whole recording.
    const Recording rec{kDay, 120, 10, 3000, true};
    auto dev = host.add<JsonRecordDevice>(config({rec}, GetParam().a01, GetParam().v1));
    ASSERT_TRUE(dev);
    Recorder r;
    const std::string text = "{" + session(dev->port(), GetParam().v1) + ",\"begin time\":\"" + when(kDay) +
                             "\",\"end time\":\"" + when(kDay + 60) + "\",\"request frame count\":50}";
    wz_net_playback_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r, 0, 0};
    void* h = wz_net_start_remote_playback(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
    const auto want = DownloadDevice::frames_of(rec, 0);
    {
        // The frames are read straight from the recorder while the playback is still open, so its
        // lock is needed.
        std::lock_guard<std::mutex> lock(r.mu);
        EXPECT_EQ(differ(r.frames, want), "");
    }
    // Comparing what the device sent as well tells a fault on the sending side from one on the
    // receiving side.
    EXPECT_EQ(differ(dev->sent(), want), "");
    // The start itself brings the first 50 frames; the other 190 need four more windows, of 50,
    // 50, 50 and 40.
    EXPECT_GE(dev->requests_for_more(), 4);  // 240 frames in windows of 50
    const auto reqs = dev->requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(reqs[0].body, body));
    EXPECT_EQ(body["channel"].asInt(), 2);
    EXPECT_EQ(body["play_speed"].asInt(), 0);
    EXPECT_EQ(body["stream_mode"].asString(), "Mainstream");
    EXPECT_EQ(reqs[0].from_s, kDay);
    EXPECT_EQ(wz_net_stop_playback(h), 0);
    // Raised only once the stop has returned, and drain_io runs before the check, so that a
    // callback still queued at the stop would show up in after_close.
    r.closed = true;
    drain_io();
    EXPECT_EQ(r.after_close.load(), 0);
}

TEST_P(WzNetRecordRoads, DownloadWritesEveryFrameInClearIntoTheRecordFile)
{
    // By file, record id 1 picks the second recording alone, 160 frames. By time, the 200 s from
    // kDay span both, so 100 frames of the first are followed by those 160.
    const std::vector<Recording> cat{{kDay, 50, 10, 2000, true}, {kDay + 100, 80, 10, 2500, true}};
    auto dev = host.add<JsonRecordDevice>(config(cat, GetParam().a01, GetParam().v1));
    ASSERT_TRUE(dev);
    for (bool by_file : {true, false}) {
        SCOPED_TRACE(by_file ? "by file" : "by time");
        const auto want = by_file ? DownloadDevice::frames_of(cat[1], 1) : [&] {
            auto a = DownloadDevice::frames_of(cat[0], 0);
            for (auto& f : DownloadDevice::frames_of(cat[1], 1))
                a.push_back(f);
            return a;
        }();
        // A name for each pass, so that the second download does not meet the first one's file.
        const std::string name = dir() + (by_file ? "/file.dat" : "/time.dat");
        std::string text = "{" + session(dev->port(), GetParam().v1) + ",\"request frame count\":40,\"file name\":\"" +
                           name + "\",\"file size\":" + std::to_string(bytes_of(want));
        // Only the download by file names a record and a disk event; the checks on the request
        // body at the end rely on this difference.
        text += by_file ? ",\"begin time\":\"" + when(kDay + 100) + "\",\"end time\":\"" + when(kDay + 200) +
                              "\",\"record id\":1,\"disk event id\":4}"
                        : ",\"begin time\":\"" + when(kDay) + "\",\"end time\":\"" + when(kDay + 200) + "\"}";
        DownloadSink s;
        void* h = download(s, text, by_file);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(s.r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
        // Stopped before the file is read back, so that the download is no longer at work on it.
        EXPECT_EQ(wz_net_stop_download(h), 0);
        EXPECT_EQ(differ(workers_test::read_frames(name), want), "");
        EXPECT_EQ(s.last_percent(), 100);
        // Taken with the file comparison, this shows that the caller was offered each frame
        // exactly once.
        EXPECT_EQ(s.offered.load(), static_cast<int>(want.size()));
        Json::Value body;
        // One device serves both passes and keeps their requests, so the last one belongs to this
        // pass.
        ASSERT_TRUE(Json::Reader().parse(dev->requests().back().body, body));
        EXPECT_EQ(body.isMember("record_id"), by_file);
        if (by_file) {
            EXPECT_EQ(body["disk_event_id"].asUInt(), 4u);
        }
    }
}

// Both parameterised tests run over the four roads, eight tests in all. googletest accepts only
// letters, digits and underscores in these names, and they have to differ from one another.
INSTANTIATE_TEST_SUITE_P(Roads, WzNetRecordRoads,
                         ::testing::Values(Road{"sealed_bodies", 0, false}, Road{"sealed_frames", 100000, false},
                                           Road{"leading_part_sealed", 64, false}, Road{"clear_v1", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WzNetRecord, ARefusingCallerHoldsTheDeviceUntilItAsksForMore)
{
    // 60 video frames and no audio: three windows of exactly 20.
    const Recording rec{kDay, 60, 10, 1000, false};
    auto dev = host.add<JsonRecordDevice>(config({rec}));
    Recorder r;
    // Set before the start, since frames may arrive as soon as the playback is open.
    r.refuse = true;
    const std::string text = "{" + session(dev->port()) + ",\"begin time\":\"" + when(kDay) + "\",\"end time\":\"" +
                             when(kDay + 60) + "\",\"request frame count\":20}";
    wz_net_playback_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r, 0, 0};
    void* h = wz_net_start_remote_playback(&p);
    ASSERT_NE(h, nullptr);
    // Refused frames are recorded all the same, so the count shows how far the device got: one
    // window and no further.
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.frames.size() == 20; }));
    // Heartbeats answered after the window: the device's wait for a request has been read by then,
    // and it stays unanswered.
    const int beats = dev->heartbeats();
    // Two more beats, because the first may already have been on its way when the count was read.
    ASSERT_TRUE(eventually([&] { return dev->heartbeats() >= beats + 2; }));
    EXPECT_EQ(dev->requests_for_more(), 0);
    EXPECT_EQ(r.frame_count(), 20u);
    // Cleared before asking for more; if the caller went on refusing, the stream would halt again
    // at frame 40. The final count of 60 also shows that the refused frames are not delivered a
    // second time.
    r.refuse = false;
    EXPECT_EQ(wz_net_remote_playback_request_more(h, 0), 0);
    // The rest comes in two windows, the second one asked for at once.
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.frames.size() == 60 && seen(x, "file net end") == 1; }));
    // The explicit call brings frames 21 to 40, and the automatic request brings 41 to 60.
    EXPECT_EQ(dev->requests_for_more(), 2);
    EXPECT_EQ(wz_net_stop_playback(h), 0);
}

TEST_F(WzNetRecord, ADroppedDownloadResumesFromItsLastKeyFrameWithoutLossOrRepeat)
{
    const Recording rec{kDay, 150, 25, 1500, true};
    auto cfg = config({rec});
    // Video and audio frames alternate, so the cut falls right after a video frame and before its
    // audio frame, with 203 of the 300 frames still to come.
    cfg.drop_first_after = 97;
    auto dev = host.add<JsonRecordDevice>(cfg);
    const auto want = DownloadDevice::frames_of(rec, 0);
    const std::string name = dir() + "/dropped.dat";
    const std::string text = "{" + session(dev->port()) + ",\"request frame count\":30,\"file name\":\"" + name +
                             "\",\"file size\":" + std::to_string(bytes_of(want)) + ",\"begin time\":\"" + when(kDay) +
                             "\",\"end time\":\"" + when(kDay + 10) + "\",\"record id\":0}";
    DownloadSink s;
    void* h = download(s, text, true);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(s.r.wait([](Recorder& x) { return seen(x, "network closed") == 1; }));
    // What the download worker does on "network closed": a new session for the same handle.
    EXPECT_EQ(wz_net_update_session_info(h, ("{" + session(dev->port()) + "}").c_str()), 0);
    ASSERT_TRUE(s.r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
    EXPECT_EQ(wz_net_stop_download(h), 0);
    // The second request starts earlier than the break, so frames already in the file are sent
    // again. They must be dropped before writing: a repeat would shift the rest and fail here just
    // as a loss would.
    EXPECT_EQ(differ(workers_test::read_frames(name), want), "");
    const auto reqs = dev->requests();
    // The first start and the one renewal; a further request would mean an unasked reconnection.
    ASSERT_EQ(reqs.size(), 2u);
    // Frame 97 is the 49th video frame: the last key frame before it is video frame 25 (1 s in).
    EXPECT_EQ(reqs[1].from_s, kDay);
    EXPECT_EQ(s.last_percent(), 100);
}

TEST_F(WzNetRecord, APausedDownloadResumesIntoTheSameFile)
{
    const Recording rec{kDay, 200, 20, 1200, true};
    auto cfg = config({rec});
    // The recording has 400 frames in all, so 270 remain when the pause comes.
    cfg.hold_first_after = 130;  // the pause comes while frames are still to send
    auto dev = host.add<JsonRecordDevice>(cfg);
    const auto want = DownloadDevice::frames_of(rec, 0);
    const std::string name = dir() + "/paused.dat";
    const std::string text = "{" + session(dev->port()) + ",\"request frame count\":25,\"file name\":\"" + name +
                             "\",\"file size\":" + std::to_string(bytes_of(want)) + ",\"begin time\":\"" + when(kDay) +
                             "\",\"end time\":\"" + when(kDay + 10) + "\",\"record id\":0}";
    DownloadSink s;
    void* h = download(s, text, true);
    ASSERT_NE(h, nullptr);
    // Polled, because on_data counts in the sink and does not go through the recorder that wait()
    // watches.
    ASSERT_TRUE(eventually([&] { return s.offered >= 130; }));
    wznet::DownloadResumeInfo resume;
    EXPECT_EQ(wz_net_stop_download_by_pause(h, &resume), 0);
    ASSERT_TRUE(resume.file);
    EXPECT_NE(resume.number, 0u);
    // A sink of its own, so that the end status and the last per cent checked below can only come
    // from the second download.
    DownloadSink s2;
    void* h2 = download(s2, text, true, &resume);
    ASSERT_NE(h2, nullptr);
    EXPECT_FALSE(resume.file);  // the file went to the new download
    ASSERT_TRUE(s2.r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
    EXPECT_EQ(wz_net_stop_download(h2), 0);
    // The one file has to hold the frames from before and after the pause, joined without a gap or
    // an overlap.
    EXPECT_EQ(differ(workers_test::read_frames(name), want), "");
    EXPECT_EQ(s2.last_percent(), 100);
}

// The device drops the first connection after frame 97, video frame 49, before the audio frame
// that carries its stamp. Resumed by a session renewal or by a pause and a new start, the download
// keeps that audio frame and every other one.
TEST_F(WzNetRecord, AResumedDownloadKeepsTheAudioFrameOnTheLastVideoStamp)
{
    struct Case {
        const char* name;
        bool pause;
    } const cases[] = {{"renewed", false}, {"paused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec{kDay, 150, 25, 1500, true};
        // Gives an audio frame the very stamp of its video frame. At the break video frame 49 has
        // been sent and its audio has not, so a resume that skipped everything up to the last
        // stamp would lose that audio frame.
        rec.audio_after_us = 0;
        auto cfg = config({rec});
        cfg.drop_first_after = 97;
        // A new device for each case, as only the first connection to a device is dropped.
        auto dev = host.add<JsonRecordDevice>(cfg);
        ASSERT_TRUE(dev);
        const auto want = DownloadDevice::frames_of(rec, 0);
        const std::string name = dir() + "/" + c.name + ".dat";
        const std::string text = "{" + session(dev->port()) + ",\"request frame count\":30,\"file name\":\"" + name +
                                 "\",\"file size\":" + std::to_string(bytes_of(want)) + ",\"begin time\":\"" +
                                 when(kDay) + "\",\"end time\":\"" + when(kDay + 10) + "\",\"record id\":0}";
        DownloadSink s, s2;
        void* h = download(s, text, true);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(s.r.wait([](Recorder& x) { return seen(x, "network closed") == 1; }));
        // Points at the sink of the download that will finish: s after a renewal, s2 after a pause
        // and new start.
        DownloadSink* last = &s;
        if (c.pause) {
            // May live in this block only, because the new start takes the file out of it.
            wznet::DownloadResumeInfo resume;
            EXPECT_EQ(wz_net_stop_download_by_pause(h, &resume), 0);
            h = download(s2, text, true, &resume);
            ASSERT_NE(h, nullptr);
            last = &s2;
        } else {
            EXPECT_EQ(wz_net_update_session_info(h, ("{" + session(dev->port()) + "}").c_str()), 0);
        }
        ASSERT_TRUE(last->r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
        EXPECT_EQ(wz_net_stop_download(h), 0);
        EXPECT_EQ(differ(workers_test::read_frames(name), want), "");
        EXPECT_EQ(dev->requests().size(), 2u);
    }
}

TEST_F(WzNetRecord, RefusedFramesAndUnwritableFilesAreReportedAndTheDownloadGoesOn)
{
    const Recording rec{kDay, 30, 10, 800, false};
    auto dev = host.add<JsonRecordDevice>(config({rec}));
    // Refusing from frame 10 leaves 10 frames written and 20 reported as failed. The name without
    // an extension cannot be written to at all, so all 30 fail, yet the start still gives a handle
    // and the stream runs to its end.
    struct Case {
        const char* file;
        int refuse_from;
        size_t written;
    } const cases[] = {{"/refused.dat", 10, 10}, {"/noextension", -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = dir() + c.file;
        const std::string text = "{" + session(dev->port()) + ",\"file name\":\"" + name + "\",\"file size\":" +
                                 std::to_string(bytes_of(DownloadDevice::frames_of(rec, 0))) + ",\"begin time\":\"" +
                                 when(kDay) + "\",\"end time\":\"" + when(kDay + 5) + "\",\"record id\":0}";
        DownloadSink s;
        s.refuse_from = c.refuse_from;
        void* h = download(s, text, true);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(s.r.wait([](Recorder& x) { return seen(x, "file net end") == 1; }));
        EXPECT_EQ(wz_net_stop_download(h), 0);
        // One status for each frame that was not written, whichever of the two reasons kept it
        // out.
        EXPECT_EQ(s.r.status_count("write frame failed"), static_cast<int>(30 - c.written));
        EXPECT_EQ(s.last_percent(), 100);  // every frame counts, written or not
        EXPECT_EQ(workers_test::read_frames(name).size(), c.written);
    }
}

TEST_F(WzNetRecord, BadStartsAndHandlesAreRefused)
{
    // No device is started in this test; the refusals have to come from the arguments alone.
    const std::string s = session(1);
    const std::string good_times = ",\"begin time\":\"" + when(kDay) + "\",\"end time\":\"" + when(kDay + 5) + "\"";
    DownloadSink sink;
    EXPECT_EQ(download(sink, "not json", true), nullptr);
    // The size is given here, so the malformed times are the only reason to refuse.
    EXPECT_EQ(download(sink, "{" + s + ",\"begin time\":\"2025-12-06\",\"end time\":\"x\",\"file size\":5}", true), nullptr);
    EXPECT_EQ(download(sink, "{" + s + good_times + "}", true), nullptr);  // by file without a size
    Recorder r;
    // A complete text for playback, which leaves the missing data callback as the only fault in
    // the next start.
    const std::string text = "{" + s + good_times + "}";
    wz_net_playback_param no_data{text.c_str(), &Recorder::on_status, nullptr, &r, 0, 0};
    EXPECT_EQ(wz_net_start_remote_playback(&no_data), nullptr);
    EXPECT_EQ(wz_net_start_remote_playback(nullptr), nullptr);
    EXPECT_EQ(wz_net_stop_download(nullptr), -5);
    EXPECT_EQ(wz_net_stop_playback(nullptr), -5);
    EXPECT_EQ(wz_net_pause_remote_playback(nullptr), -5);
    EXPECT_EQ(wz_net_remote_playback_request_more(nullptr, 0), -5);
    // A readable address that is no handle: a test for null is not enough, the call has to
    // recognise the handles it gave out.
    int not_a_handle = 0;
    EXPECT_EQ(wz_net_stop_playback(&not_a_handle), -5);
}

TEST(WzNetRecordTexts, TimesAndControlNames)
{
    std::string d, t;
    // The parts may lack leading zeros; they come back padded and in the order month, day, year,
    // so this is 6 January.
    ASSERT_TRUE(wz::request_date_time("2025-1-6 5:04:3", d, t));
    EXPECT_EQ(d, "01/06/2025");
    EXPECT_EQ(t, "05:04:03");
    // The seconds are required; a time without them is refused, not taken as :00.
    EXPECT_FALSE(wz::request_date_time("2025-01-06 05:04", d, t));
    EXPECT_FALSE(wz::request_date_time("", d, t));
    EXPECT_STREQ(wz::http_get_playback_control_msg(-7), "reverse I skip 6");
    EXPECT_STREQ(wz::http_get_playback_control_msg(-1), "reverse I continuous");
    EXPECT_STREQ(wz::http_get_playback_control_msg(0), "normal");
    EXPECT_STREQ(wz::http_get_playback_control_msg(9), "I skip 8");
    // 10 still has a text of its own, while 11 gets the error text.
    EXPECT_STREQ(wz::http_get_playback_control_msg(10), "unknown");
    EXPECT_STREQ(wz::http_get_playback_control_msg(11), "err msg");
}

}  // namespace

}  // namespace wz_net_record_test
