// The device SDK's workers, live preview and connection ended from inside their own callbacks,
// alone and with another thread making the same call at that moment, as an application does that
// ends what a callback tells it about (a refused stream, a busy talk, a frame, a progress report,
// the login). One table: each callback x each ending call x alone or beside. Every call returns
// within its bound; no callback begins after an end has returned; the device sees the worker's
// connection close; a worker stopped and started again from its callback either runs (its
// callbacks come) or its start says it did not (null).
#include "callback_end.h"
#include "protocols/AlarmDevice.h"
#include "protocols/DownloadDevice.h"
#include "protocols/PictureDevice.h"
#include "protocols/PlaybackDevice.h"
#include "protocols/TalkDevice.h"
#include "protocols/UpgradeDevice.h"
#include "test_files.h"
#include "worker_bed.h"
#include "workers/DevDownloadRecordImpl.h"
#include "workers/DevDualtalkWrapper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace workers_test;

namespace worker_callback_end_test {

namespace {

using namespace callback_end;
// In seconds; the frame times below are in microseconds, hence the factor of 1000000 wherever
// frames are built.
constexpr uint64_t kDay = 1765000000;  // 2025-12-06 05:46:40 UTC

// Names the callback that acts, not just the worker: most workers have one entry for their status
// callback and one for their data callback, since the two can be running at different points of
// the worker's life.
enum class Worker {
    Upgrade,
    TalkStatus,
    TalkData,
    PlayStatus,
    PlayData,
    DownloadStatus,
    DownloadData,
    Thumbnails,
    AlarmReportStatus,
    AlarmReportData,
    AlarmParamStatus,
    AlarmParamData,
    PreviewStatus,
    PreviewData,
    Connection,
};
// The ending calls. Not each one fits each worker: cases() adds the pauses for downloads only and
// ConnectionStop for the preview only.
enum class End { Stop, Restart, Pause, PauseAndResume, ConnectionStop };

// With beside set, a second thread makes the same ending call while the callback makes its own.
struct Case {
    Worker worker;
    End end;
    bool beside;
};

// The strings become parts of test names, so they have to differ from one another and hold nothing
// but letters.
const char* name_of(Worker w)
{
    switch (w) {
    case Worker::Upgrade: return "UpgradeStatus";
    case Worker::TalkStatus: return "TalkStatus";
    case Worker::TalkData: return "TalkData";
    case Worker::PlayStatus: return "RecordPlayStatus";
    case Worker::PlayData: return "RecordPlayData";
    case Worker::DownloadStatus: return "DownloadStatus";
    case Worker::DownloadData: return "DownloadData";
    case Worker::Thumbnails: return "ThumbnailsResult";
    case Worker::AlarmReportStatus: return "AlarmReportStatus";
    case Worker::AlarmReportData: return "AlarmReportData";
    case Worker::AlarmParamStatus: return "AlarmParamStatus";
    case Worker::AlarmParamData: return "AlarmParamData";
    case Worker::PreviewStatus: return "PreviewStatus";
    case Worker::PreviewData: return "PreviewFrame";
    case Worker::Connection: return "ConnectionStatus";
    }
    return "";
}
const char* name_of(End e)
{
    switch (e) {
    case End::Stop: return "Stop";
    case End::Restart: return "StopAndStartAgain";
    case End::Pause: return "Pause";
    case End::PauseAndResume: return "PauseAndResume";
    case End::ConnectionStop: return "ConnectionStop";
    }
    return "";
}

// What one case sees: every callback of the worker comes here first; the acting one makes the
// end call (and releases the thread beside, which makes it too).
struct Probe : probe_base {
    Case c;
    // A status callback also delivers codes that come before the interesting one; with 101, for
    // example, the connection's earlier codes pass without an end call.
    int64_t trigger = -1;                       // the status code that acts; -1 acts on the first call
    // Takes the probe as an argument, so the same function serves the first start, with the
    // fixture's probe, and a restart, with the probe that only counts.
    std::function<void*(Probe&)> start;         // starts (again) a worker whose callbacks come here
    // The SDK's stop calls take the address of a handle. Each function here passes the address of
    // its own parameter, so the handle stored in the probe stays as it is for the thread beside.
    std::function<void(void*)> end_call;        // the ending call, on a copy of the handle
    std::function<void(void*)> resume;          // for End::PauseAndResume
    // A worker started again from the callback reaches a probe of its own, which only counts; a
    // resumed one reaches this probe again, which counts it from the resume on.
    bool counts_only = false;
    // Atomic, like the fields after it that are shared, because the worker's threads write them
    // while the test thread reads.
    std::atomic<bool> resumed{false};
    std::atomic<int> again_calls{0};
    // Owned by the first probe: the restarted worker holds only a raw pointer to it, so it has to
    // live until that worker has been stopped.
    std::unique_ptr<Probe> again;
    // Stays null when the start from the callback was refused, which the test accepts as an
    // answer.
    std::atomic<void*> restarted{nullptr};

    void on_callback(int64_t code)
    {
        // Checked first, because callbacks after a restart or a resume are wanted and must not be
        // taken for ones that followed an end.
        if (counts_only || resumed) {
            ++again_calls;
            return;
        }
        // acting() is called for each callback that gets here, with a flag saying whether its code
        // matches, so the base also learns of those that do not act.
        if (!acting(trigger < 0 || code == trigger))
            return;
        // Released before this thread makes its own call, not after, so that the two calls can
        // overlap.
        if (c.beside)
            go.set_value();
        end_call(handle.load());
        // Counted only when the call has returned; the thread beside does the same for its call.
        ++ends;
        if (c.end == End::Restart) {
            again = std::make_unique<Probe>();
            // Set before the start, since the new worker may call back before start() has returned
            // its handle.
            again->counts_only = true;
            restarted = start(*again);
        } else if (c.end == End::PauseAndResume) {
            // Set before the resume: the first callback after it may come at once and has to be
            // counted as a wanted one.
            resumed = true;
            resume(handle.load());
        }
        // Last of all, so it also covers the restart or resume and not just the end call.
        returned = true;
    }
};

Probe* probe_of(void* user) { return static_cast<Probe*>(user); }
// The adapters below reduce the SDK's differing callback signatures to on_callback(). Those for
// data pass 0, which acts when the trigger is -1 and does not match any status code used as a
// trigger here.
void on_code(int32_t code, void* user) { probe_of(user)->on_callback(code); }
void on_ucode(uint32_t code, void* user) { probe_of(user)->on_callback(code); }
void on_upgrade(uint32_t code, uintptr_t, void* user) { probe_of(user)->on_callback(code); }
void on_talk_data(const void*, uint32_t, void* user) { probe_of(user)->on_callback(0); }
bool on_play_data(const void*, uint32_t, void* user)
{
    probe_of(user)->on_callback(0);
    return true;
}
// Takes the frames without telling the probe, so in the status case frames neither act nor count.
bool on_play_data_taken(const void*, uint32_t, void*) { return true; }
void on_download_status(uint32_t code, uint32_t, uint32_t, void* user) { probe_of(user)->on_callback(code); }
int on_download_data(const void*, uint32_t, void* user)
{
    probe_of(user)->on_callback(0);
    return 1;
}
// A null result is passed on as 1 and a real one as 0. The thumbnail trigger is -1, so either of
// them acts.
void on_thumbnail(const void* result, void* user) { probe_of(user)->on_callback(result ? 0 : 1); }
void on_alarm_data(const void*, uint32_t, const void*, void* user) { probe_of(user)->on_callback(0); }
void on_param_data(const void*, uint32_t, void* user) { probe_of(user)->on_callback(0); }
void on_frame(const void*, uint32_t, void* user) { probe_of(user)->on_callback(0); }

// The directory is emptied and made once, on the first call; the process id in its name keeps test
// processes that run at the same time apart.
std::string scratch()
{
    static const std::string dir = [] {
        std::string d = ::testing::TempDir() + "/worker_callback_end_" + std::to_string(::getpid());
        jtnet_test::command_output("rm -rf '" + d + "' && mkdir -p '" + d + "'");
        return d;
    }();
    return dir;
}

std::string image_file(size_t n)
{
    const std::string path = scratch() + "/fw.bin";
    std::vector<char> v(n);
    // A fixed seed gives the same image bytes on each run.
    std::mt19937 rng(7);
    for (auto& b : v)
        b = static_cast<char>(rng());
    // The stream is a temporary, so the file is closed, and with that written out, before the path
    // is returned.
    std::ofstream(path, std::ios::binary).write(v.data(), static_cast<std::streamsize>(v.size()));
    return path;
}

// Has ffmpeg draw one frame of its test pattern. If that fails there is no file to read and the
// result is empty, which the thumbnail case checks for.
std::vector<uint8_t> jpeg()
{
    const std::string path = scratch() + "/src.jpg";
    jtnet_test::command_output("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x90 -frames:v 1 '" + path + "'");
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A 76-byte search record of a recording.
std::vector<uint8_t> record_of(const devsim::Recording& r)
{
    std::vector<uint8_t> v(76, 0);
    wznet::store_le32(v.data(), 76);
    wznet::put_record_time(v.data() + 4, wznet::record_time_of(r.begin_s));
    // The end time follows from the frame count at 25 frames a second: a recording of 300 frames
    // ends 12 seconds after it begins.
    wznet::put_record_time(v.data() + 12, wznet::record_time_of(r.begin_s + r.frames / 25));
    size_t bytes = 0;
    // Adds up the frames the simulated device builds for this recording, so the size in the record
    // is not a made-up number.
    for (const auto& f : devsim::DownloadDevice::frames_of(r, 0))
        bytes += f.size();
    wznet::store_le32(v.data() + 24, static_cast<uint32_t>(bytes));
    return v;
}

// Each test runs one case of the table. SetUp brings up the device with just the behaviour that
// provokes the wanted callback, attach() fills in how the worker is started and ended, and the
// test body is the same for all.
class WorkerCallbackEnd : public WorkerTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        probe.c = GetParam();
        devsim::MediaSessionConfig media;
        const Worker w = GetParam().worker;
        // The refused stream is what makes the preview report code 203, the trigger of this case.
        if (w == Worker::PreviewStatus)
            media.live_refuse = wznet::kAckNoBandwidth;
        // Every 25th frame is an 'I' frame, beginning with the first: i = 0, 25, ... 175 makes
        // eight of them among 200. The times are 40000 microseconds apart, which is 25 frames a
        // second, and the frame numbers start at 1.
        if (w == Worker::PreviewData)
            for (uint32_t i = 0; i < 200; ++i)
                media.live_frames.push_back(devsim::PictureDevice::frame_of(i % 25 ? 'P' : 'I', 1, i + 1,
                                                                           kDay * 1000000ull + i * 40000ull,
                                                                           std::vector<uint8_t>(600, uint8_t(i))));
        // The configuration has to be complete by now, because add() hands it to the device and
        // starts it.
        dev = host.add(media);
        ASSERT_TRUE(dev);
        attach(w);
        // The connection case logs in through probe.start itself, since there the login is the
        // thing being ended.
        if (w != Worker::Connection) {
            conn = std::make_unique<LoggedIn>(dev->port());
            ASSERT_TRUE(conn->wait(30000));  // room for a loaded machine and a sanitizer build
        }
    }
    void TearDown() override
    {
        // The stop runs on another thread, so one that does not return is reported after kBound
        // instead of silently blocking the run here.
        auto ended = std::async(std::launch::async, [this] { conn.reset(); });
        if (ended.wait_for(kBound) != std::future_status::ready)
            hung("the connection's stop after the case");
    }

    // Sets up the device side, the trigger and the calls for one worker. Whatever the start
    // functions point into (file path, records, names, items) is kept in members, because a
    // restart runs the same function again after this method has returned.
    void attach(Worker w)
    {
        switch (w) {
        case Worker::Upgrade: {
            devsim::UpgradeDeviceConfig cfg;
            cfg.silent_after_data = true;
            upgrade_ = std::make_shared<devsim::UpgradeDevice>(cfg);
            upgrade_->attach(*dev);
            // Kept as a member since param.file_path points into the string.
            fw_ = image_file(400000);
            probe.start = [this](Probe& p) {
                JTNetRemoteUpgradeParam param{};
                param.file_path = fw_.c_str();
                param.callback = &on_upgrade;
                param.user = &p;
                param.variant = 7;
                return JTNetStartRemoteUpgradeEx(conn->handle(), &param);
            };
            probe.end_call = [](void* h) { JTNetStopRemoteUpgrade(&h); };
            break;
        }
        case Worker::TalkStatus:
        case Worker::TalkData: {
            devsim::TalkDeviceConfig cfg;
            // Busy as the answer closes the talk and so brings the status code; without it the
            // device sends 50 audio frames, and the first one to arrive acts.
            const bool status = w == Worker::TalkStatus;
            if (status)
                cfg.ack = wznet::kAckTalkBusy;
            else
                for (uint32_t i = 0; i < 50; ++i)
                    cfg.replies.push_back(devsim::PictureDevice::frame_of('A', 1, i + 1, kDay * 1000000ull + i * 40000ull,
                                                                         std::vector<uint8_t>(320, uint8_t(i))));
            talk_ = std::make_shared<devsim::TalkDevice>(cfg);
            talk_->attach(*dev);
            probe.trigger = status ? wznet::JTNetMsgDualtalkClosed : -1;
            probe.start = [this, status](Probe& p) {
                JTNetDualtalkParam param{};
                param.user = &p;
                param.new_protocol = 1;
                param.full_duplex = 1;
                param.channel = 1;
                param.status_callback = status ? &on_code : nullptr;
                param.data_callback = status ? nullptr : &on_talk_data;
                return JTNetStartDualtalk(conn->handle(), &param);
            };
            probe.end_call = [](void* h) { JTNetStopDualtalk(&h); };
            break;
        }
        case Worker::PlayStatus:
        case Worker::PlayData: {
            const bool status = w == Worker::PlayStatus;
            devsim::PlaybackDeviceConfig cfg;
            // 200 frames at 25 a second last 8 seconds, which is why the start below asks for kDay
            // to kDay + 8.
            cfg.catalogue = {devsim::Recording{kDay, 200}};
            if (status)
                cfg.refuse_ack = wznet::kAckNoBandwidth;
            playback_ = std::make_shared<devsim::PlaybackDevice>(cfg);
            playback_->attach(*dev);
            // The status case has the device refuse with the no-bandwidth answer, and this is the
            // code the worker turns it into.
            probe.trigger = status ? 308 : -1;  // "not enough bandwidth"
            probe.start = [this, status](Probe& p) {
                JTNetRecordPlayParamV2 param{};
                param.channel = 1;
                param.begin = wznet::record_time_of(kDay);
                param.end = wznet::record_time_of(kDay + 8);
                param.user = &p;
                // The worker needs a data callback: with the status case it only takes the frames.
                param.status_callback = status ? &on_code : nullptr;
                param.data_callback = status ? &on_play_data_taken : &on_play_data;
                return JTNetStartRecordPlayV2(conn->handle(), &param);
            };
            probe.end_call = [](void* h) { JTNetStopRecordPlay(&h); };
            break;
        }
        case Worker::DownloadStatus:
        case Worker::DownloadData: {
            const bool status = w == Worker::DownloadStatus;
            const devsim::Recording r{kDay, 300};
            devsim::DownloadDeviceConfig cfg;
            cfg.catalogue = {r};
            cfg.pace_ms = 10;  // statuses and frames keep coming while the case acts
            download_ = std::make_shared<devsim::DownloadDevice>(cfg);
            download_->attach(*dev);
            records_ = record_of(r);
            // One name slot of 512 bytes for the one record. It is zeroed first, so the copied
            // path, shorter than the slot, is terminated although memcpy does not copy a zero.
            names_.assign(512, 0);
            const std::string name = scratch() + "/record.mp4";
            std::memcpy(names_.data(), name.c_str(), name.size());
            // Waits for a progress report, so the status case acts in the middle of a running
            // download and not at its opening.
            probe.trigger = status ? int64_t{wznet::JTNetMsgDownloadPercent} : -1;
            probe.start = [this, status](Probe& p) {
                JTNetDownloadByFileParam param{};
                param.channel = 1;
                param.list_type = 2;
                param.records = records_.data();
                param.file_names = names_.data();
                param.count = 1;
                param.user = &p;
                param.status_callback = status ? &on_download_status : nullptr;
                param.data_callback = status ? nullptr : &on_download_data;
                return JTNetStartDownloadByFile(conn->handle(), &param);
            };
            // The pauses are ending calls too: no callback may begin after a pause has returned.
            // Which call is used depends on the case, while the resume is set for all download
            // cases and used by just one.
            const End end = GetParam().end;
            if (end == End::Pause || end == End::PauseAndResume)
                probe.end_call = [](void* h) { JTNetPauseDownloadFile(&h); };
            else
                probe.end_call = [](void* h) { JTNetStopDownloadFile(&h); };
            probe.resume = [](void* h) { JTNetResumeDownloadFile(&h); };
            break;
        }
        case Worker::Thumbnails: {
            devsim::PictureDeviceConfig cfg;
            cfg.jpeg = jpeg();
            ASSERT_FALSE(cfg.jpeg.empty());
            pictures_ = std::make_shared<devsim::PictureDevice>(cfg);
            pictures_->attach(*dev);
            // 40 records of 76 bytes, 3040 in all, matching the count of 40 passed at the start.
            // Each holds its length at offset 0 and a value of its own at offset 4, so the last
            // one begins at 2964 and carries 0xA027.
            items_.assign(40 * 76, 0);
            for (uint32_t i = 0; i < 40; ++i) {
                wznet::store_le32(items_.data() + i * 76, 76);
                wznet::store_le32(items_.data() + i * 76 + 4, 0xA000u + i);
            }
            out_ = scratch() + "/thumbs";
            probe.start = [this](Probe& p) {
                JTNetThumbnailsParam param{items_.data(), 40, &on_thumbnail, &p, out_.c_str(), 0};
                return JTNetStartGetPlaybackThumbnails(conn->handle(), &param);
            };
            probe.end_call = [](void* h) { JTNetStopGetPlaybackThumbnails(&h); };
            break;
        }
        case Worker::AlarmReportStatus:
        case Worker::AlarmReportData: {
            const bool status = w == Worker::AlarmReportStatus;
            devsim::AlarmDeviceConfig cfg;
            // Reports with the ids 0 to 29, enough for more to be on their way when the first one
            // acts.
            for (int i = 0; i < 30; ++i)
                cfg.reports.push_back({1, 2, R"({"FaceInfo":{"Id":)" + std::to_string(i) + "}}"});
            cfg.close_after_reports = true;  // reopened, so reports keep coming
            alarm_ = std::make_shared<devsim::AlarmDevice>(cfg);
            alarm_->attach(*dev);
            probe.trigger = status ? 1 : -1;  // the channel opened
            probe.start = [this, status](Probe& p) {
                // Exactly one of the two callbacks is set, so only the one under test can reach
                // the probe. This worker starts without a data callback, unlike the parameter
                // worker below.
                JTNetAlarmRequestParam param{status ? nullptr : &on_alarm_data, status ? &on_code : nullptr, &p};
                return JTNetStartAlarmRequestInfo(conn->handle(), &param);
            };
            probe.end_call = [](void* h) { JTNetStopAlarmRequestInfo(&h); };
            break;
        }
        case Worker::AlarmParamStatus:
        case Worker::AlarmParamData: {
            const bool status = w == Worker::AlarmParamStatus;
            alarm_ = std::make_shared<devsim::AlarmDevice>(devsim::AlarmDeviceConfig{});
            alarm_->attach(*dev);
            probe.start = [this, status](Probe& p) {
                // The parameters come through the data callback, which the worker needs.
                JTNetAlarmParamInfoParam param{&on_param_data, status ? &on_code : nullptr, &p};
                return JTNetStartAlarmParamInfo(conn->handle(), &param);
            };
            // The data callback comes here too: with the status case only the status code acts.
            probe.trigger = status ? 1 : -1;
            probe.end_call = [](void* h) { JTNetStopAlarmParamInfo(&h); };
            break;
        }
        case Worker::PreviewStatus:
        case Worker::PreviewData: {
            const bool status = w == Worker::PreviewStatus;
            probe.trigger = status ? 203 : -1;  // "open stream failed"
            probe.start = [this, status](Probe& p) {
                JTNetPreviewParamV1 param{};
                param.channel = 0;
                param.stream_type = 1;
                param.auto_reconnect = 1;
                param.user = &p;
                param.status_callback = status ? &on_ucode : nullptr;
                param.frame_callback = status ? nullptr : &on_frame;
                return JTNetStartPreviewV1(conn->handle(), &param);
            };
            // Ends the connection beneath the preview, from the preview's own callback; the
            // preview handle passed in is not used.
            if (GetParam().end == End::ConnectionStop)
                probe.end_call = [this](void*) {
                    // A copy, so the LoggedIn object keeps its handle and TearDown makes its stop
                    // call on the same connection once more.
                    void* c = conn->handle();
                    JTNetConnectionStop(&c);
                };
            else
                probe.end_call = [this](void* h) { JTNetStopPreview(conn->handle(), &h); };
            break;
        }
        case Worker::Connection: {
            // Ends the connection from the very callback that reports its login.
            probe.trigger = 101;  // logged in
            probe.start = [this](Probe& p) {
                JTNetConnectionParam param{};
                param.ip_or_id = "127.0.0.1";
                param.port = dev->port();
                param.user = "admin";
                param.password = "123456";
                param.user_data = &p;
                param.auto_reconnect = 1;
                param.status_callback = &on_ucode;
                return JTNetConnectionStartEx(&param);
            };
            probe.end_call = [](void* h) { JTNetConnectionStop(&h); };
            break;
        }
        }
    }

    // Declared first, so it is destroyed after the members below; a callback that comes while
    // those are going still finds its probe.
    Probe probe;
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
    std::shared_ptr<devsim::UpgradeDevice> upgrade_;
    std::shared_ptr<devsim::TalkDevice> talk_;
    std::shared_ptr<devsim::PlaybackDevice> playback_;
    std::shared_ptr<devsim::DownloadDevice> download_;
    std::shared_ptr<devsim::PictureDevice> pictures_;
    std::shared_ptr<devsim::AlarmDevice> alarm_;
    std::string fw_, out_;
    std::vector<uint8_t> records_, items_;
    std::vector<char> names_;
};

// Starts the worker, waits until the callback and the thread beside have made their end calls,
// then checks in turn that it is quiet, that a worker started again runs, and that the device has
// lost the connection.
TEST_P(WorkerCallbackEnd, EveryEndReturnsAndNoCallbackFollowsIt)
{
    const Case& c = GetParam();
    const bool own_connection = c.worker == Worker::Connection;
    // Taken before the worker starts, so it covers the login alone and serves as the number to
    // which the count must fall back.
    const int before = own_connection ? 0 : dev->open_connections();
    std::thread beside_call;
    // The thread is created before the worker is started, so it is already there when the acting
    // callback releases it.
    if (c.beside)
        beside_call = beside(probe, [this] {
            probe.end_call(probe.handle.load());
            ++probe.ends;
        });
    void* h = probe.start(probe);
    ASSERT_NE(h, nullptr);
    // The acting callback and the thread beside both take the handle from the probe, not from the
    // local variable.
    probe.handle = h;
    await_ends(probe, beside_call, std::string("the ") + name_of(c.end));
    // Gives late callbacks time to arrive before they are counted.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(probe.late.load(), 0) << "callbacks began after an end call had returned";

    if (c.end == End::Restart || c.end == End::PauseAndResume) {
        // Started again from the callback: it runs, or its start said it did not.
        void* again = c.end == End::Restart ? probe.restarted.load() : h;
        // A null handle can come only from a refused restart; there is then nothing to wait for or
        // to stop.
        if (again) {
            // A restarted worker reports to the second probe, a resumed one to the first, so the
            // counter to watch differs.
            const auto& calls = c.end == End::Restart ? probe.again->again_calls : probe.again_calls;
            EXPECT_TRUE(wait_for([&] { return calls.load() > 0; }, 30s))
                << "the worker started again from its callback never ran";
        }
        std::printf("started again from its callback: %s\n", again ? "runs" : "refused");
        if (again) {
            // Run with a time limit like the other ends. After a resume end_call would only pause
            // the download again, so the stop has to be called by name.
            auto stopped = std::async(std::launch::async, [&] {
                if (c.end == End::PauseAndResume)
                    JTNetStopDownloadFile(&again);
                else
                    probe.end_call(again);
            });
            if (stopped.wait_for(kBound) != std::future_status::ready)
                hung("the stop of the worker started again");
        }
    }
    // A pause does not end the download. Without this stop it would still hold its connection and
    // the check below would wait in vain.
    if (c.end == End::Pause) {
        void* paused = h;
        JTNetStopDownloadFile(&paused);
    }

    // The device sees the worker's connection close (and the login's after a connection stop).
    const int left = own_connection || c.end == End::ConnectionStop ? 0 : before;
    // The closing reaches the device a little later, so this waits for it. Fewer connections than
    // expected are accepted as well.
    EXPECT_TRUE(wait_for([&] { return dev->open_connections() <= left; }))
        << dev->open_connections() << " connections open, " << left << " expected";
}

// Builds the table. The 15 callbacks each get a stop alone, a stop beside and a restart, which
// makes 45; the two download callbacks add three pause cases each and the two preview callbacks
// two connection stops each, 55 in all.
std::vector<Case> cases()
{
    std::vector<Case> out;
    for (Worker w : {Worker::Upgrade, Worker::TalkStatus, Worker::TalkData, Worker::PlayStatus, Worker::PlayData,
                     Worker::DownloadStatus, Worker::DownloadData, Worker::Thumbnails, Worker::AlarmReportStatus,
                     Worker::AlarmReportData, Worker::AlarmParamStatus, Worker::AlarmParamData, Worker::PreviewStatus,
                     Worker::PreviewData, Worker::Connection}) {
        std::vector<End> ends{End::Stop, End::Restart};
        if (w == Worker::DownloadStatus || w == Worker::DownloadData) {
            ends.push_back(End::Pause);
            ends.push_back(End::PauseAndResume);
        }
        if (w == Worker::PreviewStatus || w == Worker::PreviewData)
            ends.push_back(End::ConnectionStop);
        for (End e : ends) {
            out.push_back({w, e, false});
            // No second thread for the ends that go on afterwards: its pause could land after the
            // resume, and the download would then rightly stay silent.
            if (e != End::Restart && e != End::PauseAndResume)
                out.push_back({w, e, true});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerCallbackEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // Gives names such as "DownloadData_Pause_AndBeside", so a failing
                             // case can be picked out with a test filter.
                             return std::string(name_of(i.param.worker)) + "_" + name_of(i.param.end) +
                                    (i.param.beside ? "_AndBeside" : "");
                         });

}  // namespace

}  // namespace worker_callback_end_test
