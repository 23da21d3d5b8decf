// Ending a task, its device or the whole API from inside one of the task's callbacks, alone and
// with another thread making the same call at that moment, as an application does that ends what
// a callback tells it about (a stream the device refuses, a busy talk, a frame, a progress
// report). One table: each callback of each task x each ending call x alone or beside. Every
// call returns within its bound (the end of the API from inside a callback is refused with -1:
// it would wait for the thread it runs on); no callback begins after an end has returned; the
// device sees the task's connections close; a task stopped and started again from its callback
// either runs (its callbacks come) or its start says it did not (null).
#include "../../callback_end.h"
#include "task_bed.h"

#include "http_peers.h"
#include "player_media.h"
#include "protocols/DownloadDevice.h"
#include "protocols/PictureDevice.h"
#include "protocols/PlaybackDevice.h"
#include "protocols/RecordListDevice.h"
#include "protocols/TalkDevice.h"
#include "protocols/UpgradeDevice.h"
#include "tasks/player_api.h"
#include "test_media.h"

#include <platform/AudioOutput.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace callback_end_test {

namespace {

using namespace callback_end;
// Starting value of rc and beside_rc. The checks at the end accept only 0, -1, -4 and -5, so an
// end call that was never made fails them instead of passing as a success.
constexpr int kNotCalled = -99;
// Start of the clip's recording and of the first catalogue record. kRange, kDay and the month
// search spell out dates around this second as text, so a new value here needs new strings there.
constexpr uint64_t kBegin = 1765000000;  // 2025-12-06 05:46:40 UTC

// A new value needs a name in name_of, a branch in the fixture's SetUp and an entry in cases().
enum class Task {
    Preview,
    RemotePlayback,
    Talk,
    Upgrade,
    DaySearch,
    MonthSearch,
    Download,
    Thumbnails,
    Login,
    HttpClient,
};
// Status stands for the JSON text callbacks, search results and upgrade progress included; Data
// stands for the callbacks that hand over frames and carry no text.
enum class Callback { Status, Data };
// Stop and Restart both go through the task's own stop entry; Restart then starts the task again
// from inside the same callback.
enum class End { Stop, Logout, Destroy, Uninit, Restart };

struct Case {
    Task task;
    Callback callback;
    End end;
    bool beside;  // another thread makes the same call when the callback does
};

// The text becomes part of a gtest parameter name, which may hold only letters, digits and
// underscores.
const char* name_of(Task t)
{
    switch (t) {
    case Task::Preview: return "Preview";
    case Task::RemotePlayback: return "RemotePlayback";
    case Task::Talk: return "Talk";
    case Task::Upgrade: return "Upgrade";
    case Task::DaySearch: return "DaySearch";
    case Task::MonthSearch: return "MonthSearch";
    case Task::Download: return "Download";
    case Task::Thumbnails: return "Thumbnails";
    case Task::Login: return "Login";
    case Task::HttpClient: return "HttpClient";
    }
    return "";
}
const char* name_of(End e)
{
    switch (e) {
    case End::Stop: return "Stop";
    case End::Logout: return "Logout";
    case End::Destroy: return "Destroy";
    case End::Uninit: return "Uninit";
    case End::Restart: return "StopAndStartAgain";
    }
    return "";
}
// Builds the gtest name of a case: Preview, Data, Stop with a thread beside gives
// "PreviewData_Stop_AndBeside". Every field of the case goes in because gtest requires the names
// in a suite to be unique.
std::string name_of(const Case& c)
{
    return std::string(name_of(c.task)) + (c.callback == Callback::Status ? "Status" : "Data") + "_" + name_of(c.end) +
           (c.beside ? "_AndBeside" : "");
}

// What one case sees of its task: every callback comes here first; the acting one makes the end
// call (and releases the thread beside, which makes it too).
struct Probe : probe_base {
    Case c;
    // Handle that the logout, the destroy and the starts of device tasks work on; the fixture
    // fills it once the bed has made the device.
    void* device = nullptr;
    std::string trigger;                  // the status text that acts; "" acts on the first call
    std::function<int(void*)> stop;       // the task's stop entry
    std::function<void*(Probe&)> start;   // starts (again) a task whose callbacks come here
    // Result of the end call made inside the callback. It is atomic because the callback thread
    // writes it and the test thread reads it.
    std::atomic<int> rc{kNotCalled};
    std::atomic<int> beside_rc{kNotCalled};
    // What the start inside the callback returned. Null also stands for a start that said no,
    // which the test accepts.
    std::atomic<void*> restarted{nullptr};
    // Counts the second task's callbacks. They go to the on_restarted functions and never enter
    // on_callback, so they can't be mistaken for late callbacks of the task that was ended.
    std::atomic<int> restarted_calls{0};

    // The acting callback and the thread beside both call this, so the two make exactly the same
    // API call on the same handle.
    int end_call()
    {
        switch (c.end) {
        case End::Stop:
        case End::Restart: return stop(handle.load());
        case End::Logout: return jt_device_logout(device);
        case End::Destroy: return jt_destroy_device(device);
        case End::Uninit: return jt_sdk_wrapper_uninit(nullptr);
        }
        return kNotCalled;
    }

    // Text is null for data callbacks, so a trigger that isn't empty never matches them; data
    // cases leave the trigger empty and act on the first frame. Callbacks for which acting() says
    // no return without touching the task.
    void on_callback(const char* text)
    {
        if (!acting(trigger.empty() || (text && std::strstr(text, trigger.c_str()))))
            return;
        // Releases the other thread before this one makes its own call, so that the two can
        // overlap. Released afterwards, it would only find a task that had already ended.
        if (c.beside)
            go.set_value();
        rc = end_call();
        if (rc != -1)  // a refused end ends nothing
            ++ends;
        // Runs after the stop has returned but still inside the callback of the stopped task,
        // which is the situation this case is about.
        if (c.end == End::Restart)
            restarted = start(*this);
        // Set last, when rc, ends and restarted have already been stored.
        returned = true;
    }
};

void on_status(const char* json, void* user) { static_cast<Probe*>(user)->on_callback(json); }
// Passes null since a frame has no text to match. The return value 1 accepts the frame; for a
// download, 0 would leave it out of the file.
int on_data(const void*, uint32_t, void* user)
{
    static_cast<Probe*>(user)->on_callback(nullptr);
    return 1;
}
// Alarm callback of the login. It feeds the same probe, so its JSON is matched against the trigger
// just like a status.
void on_alarm(const char*, const char* json, void* user) { static_cast<Probe*>(user)->on_callback(json); }
void on_upgrade(const char* json, void*, void* user) { static_cast<Probe*>(user)->on_callback(json); }
// The callbacks of the task a callback started again: counted only.
void on_restarted_status(const char*, void* user) { ++static_cast<Probe*>(user)->restarted_calls; }
int on_restarted_data(const void*, uint32_t, void* user)
{
    ++static_cast<Probe*>(user)->restarted_calls;
    return 1;
}
void on_restarted_upgrade(const char*, void*, void* user) { ++static_cast<Probe*>(user)->restarted_calls; }
void on_restarted_alarm(const char*, const char*, void* user) { ++static_cast<Probe*>(user)->restarted_calls; }
// Picks the callback at the moment of a start: the first start gets the acting callback, and a
// start made after the probe has fired gets the one that only counts.
jt_json_callback status_of(Probe& p) { return p.fired ? &on_restarted_status : &on_status; }
jt_download_data_callback data_of(Probe& p) { return p.fired ? &on_restarted_data : &on_data; }
// A start's status or data callback (the case's acting one) to the probe.
template <typename Param>
void route(Param& param, Probe& p, bool status)
{
    // Sets one of the two members and leaves the other as the caller built it, which is null. A
    // data case therefore gets no status callback at all, and the other way round.
    if (status)
        param.status_callback = status_of(p);
    else
        param.data_callback = data_of(p);
}

// Writes n pseudo-random bytes as a firmware image. The fixed seed gives the same bytes on each
// run, and the process id in the name keeps parallel test processes apart.
std::string image_file(size_t n)
{
    const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_callback_end_fw.bin";
    std::vector<char> v(n);
    std::mt19937 rng(7);
    for (auto& b : v)
        b = static_cast<char>(rng());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(v.data(), static_cast<std::streamsize>(v.size()));
    return path;
}

const char* kRange = R"({"channel":1,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})";
const char* kDay = R"({"channel":1,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59"})";

// Frames of the test clip stamped from `begin_s` and numbered from 1.
std::shared_ptr<std::vector<std::vector<uint8_t>>> clip_frames(uint64_t begin_s)
{
    auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
    uint32_t n = 0;
    for (auto& f : playtest::cut_frames(playtest::clip("h264_bf"), begin_s * 1000000ull)) {
        // Writes the frame number into the frame's own header at byte 8, little endian; the first
        // frame gets 1.
        wznet::store_le32(f.bytes.data() + 8, ++n);
        frames->push_back(f.bytes);
    }
    return frames;
}

// The test clip as one video recording from kBegin; none without the clip.
std::optional<devsim::Recording> clip_recording()
{
    const auto frames = clip_frames(kBegin);
    // Without frames there is nothing to record; the callers turn the empty result into a skipped
    // test.
    if (frames->empty())
        return std::nullopt;
    devsim::Recording r{kBegin, static_cast<uint32_t>(frames->size())};
    r.audio = false;
    r.media = frames;
    return r;
}

// Records of channel 1 all over the test day: a search delivers them one by one.
std::vector<devsim::RecordEntry> day_catalogue(uint32_t first_size)
{
    std::vector<devsim::RecordEntry> out;
    // 40 records of 300 s, one every 600 s. The last begins 39 * 600 = 23400 s after kBegin, at
    // 12:16:40, so all of them lie inside kDay. The download case passes first_size so that the
    // first record has the size of the clip.
    for (uint64_t i = 0; i < 40; ++i)
        out.push_back(devsim::RecordEntry{1, kBegin + 600 * i, kBegin + 600 * i + 300, 1, i == 0 ? first_size : 1000});
    return out;
}
// Only its address is used, as a play window that isn't null.
int g_view = 0;

class CallbackEnd : public task_test::TaskBed, public ::testing::WithParamInterface<Case> {
protected:
    // The helper called here fills probe.stop and probe.start but does not start the task under
    // test. A GTEST_SKIP or failed ASSERT inside a helper returns from that helper only; gtest
    // then leaves out the test body and still runs TearDown.
    void SetUp() override
    {
        // Comes before the bed and before any task, so that audio outputs made later are null ones
        // and the run needs no sound hardware.
        jtplay::AudioOutputs::Install([] { return std::make_unique<jtplay::NullAudioOutput>(); });
        TaskBed::SetUp();
        const Case& c = GetParam();
        probe.c = c;
        probe.device = device;
        switch (c.task) {
        case Task::Preview: set_up_preview(); break;
        case Task::RemotePlayback: set_up_playback(); break;
        case Task::Talk: set_up_talk(); break;
        case Task::Upgrade: set_up_upgrade(); break;
        case Task::DaySearch:
        case Task::MonthSearch: set_up_search(); break;
        case Task::Download: set_up_download(); break;
        case Task::Thumbnails: set_up_thumbnails(); break;
        case Task::Login: set_up_login(); break;
        case Task::HttpClient: set_up_http(); break;
        }
    }
    void TearDown() override
    {
        // Runs the bed's end on another thread so that its time can be limited: a deadlock left
        // behind by the case is reported here instead of blocking the whole run.
        auto ended = std::async(std::launch::async, [this] { TaskBed::TearDown(); });
        // The destructor of a future from std::async waits for its thread, so merely returning
        // from here on a timeout would block just the same.
        if (ended.wait_for(kBound) != std::future_status::ready)
            hung("the device's destroy and the API's end after the case");
        if (!fw_.empty())
            std::remove(fw_.c_str());
        // dir_ stays empty unless make_dir ran. The directory goes only after the bed has ended,
        // when the tasks that write into it are over.
        if (!dir_.empty())
            rectest::run("rm -rf '" + dir_ + "'");
    }
    void make_dir()
    {
        dir_ = ::testing::TempDir() + "/jt_callback_end_" + std::to_string(::getpid());
        rectest::run("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'");
    }
    // Reads the case from GetParam(), which is valid even before SetUp has filled probe.c. Only
    // the preview is set up through this session config; the other device tasks attach a device
    // part of their own in their helper.
    void configure(devsim::MediaSessionConfig& cfg) override
    {
        const Case& c = GetParam();
        if (c.task != Task::Preview)
            return;
        // The refusal is what produces the "open stream failed" status that the preview's status
        // case waits for; the data case needs real frames instead.
        if (c.callback == Callback::Status) {
            cfg.live_refuse = wznet::kAckNoBandwidth;
        } else {
            for (auto& f : playtest::cut_frames(playtest::clip("h264_bf")))
                cfg.live_frames.push_back(f.bytes);
        }
    }

    void set_up_preview()
    {
        const bool status = GetParam().callback == Callback::Status;
        // Statuses without this text pass by without acting. A data case needs the empty trigger,
        // as its callback has no text to search.
        probe.trigger = status ? "open stream failed" : "";
        probe.stop = &jt_stop_preview;
        // Used for the first start and for the start from inside the callback. It captures by
        // value because it runs after this helper has returned.
        probe.start = [status](Probe& p) -> void* {
            _preview_param_ param{};
            param.device = p.device;
            param.json = R"({"channel":0,"stream type":"sub stream","auto connect":true})";
            param.play_wnd = &g_view;
            param.user_data = &p;
            route(param, p, status);
            return jt_start_preview(&param);
        };
    }

    void set_up_playback()
    {
        const auto r = clip_recording();
        if (!r)
            GTEST_SKIP() << "no test clip";
        devsim::PlaybackDeviceConfig cfg;
        cfg.catalogue = {*r};
        const bool status = GetParam().callback == Callback::Status;
        // Makes the device refuse the stream, which leads to the status named in the trigger
        // below; without it the stream would open and the case would have nothing to act on.
        if (status)
            cfg.refuse_ack = wznet::kAckNoBandwidth;
        playback_ = std::make_shared<devsim::PlaybackDevice>(cfg);
        playback_->attach(*dev);
        probe.trigger = status ? "open stream failed" : "";
        probe.stop = &jt_stop_playback;
        probe.start = [status](Probe& p) -> void* {
            remote_playback_param param{};
            param.device = p.device;
            param.json = kRange;
            param.play_wnd = &g_view;
            param.user_data = &p;
            route(param, p, status);
            return jt_start_remote_playback(&param);
        };
    }

    void set_up_talk()
    {
        devsim::TalkDeviceConfig cfg;
        const bool status = GetParam().callback == Callback::Status;
        // A busy device yields the "talk close" status; otherwise the device answers with G.711
        // A-law frames and the first of them acts.
        if (status) {
            cfg.ack = wznet::kAckTalkBusy;
        } else {
            for (auto& f : rectest::cut_frames(rectest::Media::g711a))
                cfg.replies.push_back(f.bytes);
        }
        talk_ = std::make_shared<devsim::TalkDevice>(cfg);
        talk_->attach(*dev);
        probe.trigger = status ? "talk close" : "";
        probe.stop = &jt_stop_talk;
        probe.start = [status](Probe& p) -> void* {
            talk_to_device_param param{};
            param.device = p.device;
            param.json = R"({"talk mode":"full duplex","disable record":true})";
            param.user = &p;
            route(param, p, status);
            return jt_start_talk_to_device_v1(&param);
        };
    }

    void set_up_upgrade()
    {
        devsim::UpgradeDeviceConfig cfg;
        cfg.silent_after_data = true;  // the transfer stays open after its progress reports
        upgrade_ = std::make_shared<devsim::UpgradeDevice>(cfg);
        upgrade_->attach(*dev);
        fw_ = image_file(400000);
        // No trigger is set, so the first progress report acts.
        probe.stop = &jt_stop_upgrade;
        const std::string json = R"({"file name":")" + fw_ + R"(","file type":"srp6"})";
        probe.start = [json](Probe& p) -> void* {
            return jt_start_upgrade(p.device, json.c_str(), p.fired ? &on_restarted_upgrade : &on_upgrade, &p);
        };
    }

    void set_up_search()
    {
        devsim::RecordListConfig cfg;
        // With 40 records there are more results to deliver after the first callback has acted, so
        // a search that goes on after its end shows up as late callbacks.
        cfg.catalogue = day_catalogue(1000);
        list_ = std::make_shared<devsim::RecordListDevice>(cfg);
        list_->attach(*dev);
        probe.stop = &jt_stop_search_record;
        if (GetParam().task == Task::DaySearch) {
            probe.start = [](Probe& p) -> void* { return jt_search_record_by_day(p.device, kDay, status_of(p), &p); };
        } else {
            probe.start = [](Probe& p) -> void* {
                return jt_search_record_by_month(p.device, R"({"time":"2025-12","channel":"1"})", status_of(p), &p);
            };
        }
    }

    // A day search first: a download names a record of its result.
    void set_up_download()
    {
        const auto r = clip_recording();
        if (!r)
            GTEST_SKIP() << "no test clip";
        devsim::DownloadDeviceConfig dcfg;
        dcfg.catalogue = {*r};
        dcfg.pace_ms = 15;  // statuses and frames keep coming while the case acts
        download_ = std::make_shared<devsim::DownloadDevice>(dcfg);
        download_->attach(*dev);
        // The first record of the search must describe the clip the download device sends, so its
        // size is the sum of the frame sizes.
        size_t bytes = 0;
        for (const auto& f : *r->media)
            bytes += f.size();
        devsim::RecordListConfig lcfg;
        lcfg.catalogue = day_catalogue(static_cast<uint32_t>(bytes));
        // Rounds the clip's length up to whole seconds at 25 frames a second: 26 frames give (26 +
        // 24) / 25 = 2 s, while 25 frames give 1 s.
        lcfg.catalogue[0].end_s = kBegin + (r->media->size() + 24) / 25;
        list_ = std::make_shared<devsim::RecordListDevice>(lcfg);
        list_->attach(*dev);
        jtapi_test::recorder found;
        void* search = jt_search_record_by_day(device, kDay, &jtapi_test::recorder::result, &found);
        ASSERT_NE(search, nullptr);
        ASSERT_TRUE(found.wait_kind("end", 1, std::chrono::seconds(20)));
        const auto results = found.texts("result");
        ASSERT_FALSE(results.empty());
        // Ends the search before found, its user data on this stack frame, goes out of scope.
        jt_stop_search_record(search);
        make_dir();
        // Kept in a member because the start below passes its c_str() again when the callback
        // restarts the task. The index comes from the search result, which is how a download names
        // its record.
        download_json_ = R"({"channel":1,"index":)" + std::to_string(jtapi_test::parse(results[0])["index"].asUInt()) +
                         R"(,"file name":")" + dir_ + R"(/record.mp4"})";
        const bool status = GetParam().callback == Callback::Status;
        probe.trigger = status ? "download percent" : "";
        probe.stop = &jt_stop_download;
        probe.start = [this, status](Probe& p) -> void* {
            download_by_file_param param{p.device, download_json_.c_str(), nullptr, nullptr, &p};
            route(param, p, status);
            return jt_start_download_by_file_v1(&param);
        };
    }

    void set_up_thumbnails()
    {
        make_dir();
        devsim::PictureDeviceConfig pcfg;
        // Makes one real 160x90 JPEG for the device to serve. If ffmpeg is missing or fails, the
        // file reads as empty and the assertion below fails the case.
        rectest::run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x90 -frames:v 1 '" + dir_ + "/src.jpg'");
        pcfg.jpeg = rectest::read_file(dir_ + "/src.jpg");
        ASSERT_FALSE(pcfg.jpeg.empty());
        pictures_ = std::make_shared<devsim::PictureDevice>(pcfg);
        pictures_->attach(*dev);
        devsim::RecordListConfig lcfg;
        lcfg.catalogue = day_catalogue(1000);
        list_ = std::make_shared<devsim::RecordListDevice>(lcfg);
        list_->attach(*dev);
        thumbs_json_ = R"({"channel":1,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59","file directory":")" +
                       dir_ + R"(/pics"})";
        probe.stop = &jt_stop_playback_thumbnails;
        probe.start = [this](Probe& p) -> void* {
            return jt_start_playback_thumbnails(p.device, thumbs_json_.c_str(), status_of(p), &p);
        };
    }

    // The device's own callbacks: a login whose status callback (the success) ends it.
    void set_up_login()
    {
        probe.trigger = "success";
        // Ignores the handle and logs the device out, so for a login Stop and Logout are the same
        // call. This is why the test exempts Login from the rule that only one of two racing stops
        // succeeds.
        probe.stop = [this](void*) { return jt_device_logout(device); };
        login_json_ = R"({"ip or id":"127.0.0.1","port":)" + std::to_string(dev->port()) +
                      R"(,"user":"admin","password":"pw123456","disable auto send msg":true})";
        probe.start = [this](Probe& p) -> void* {
            // Read once so that both callbacks of one login belong to the same round.
            const bool again = p.fired.load();
            const int rc = jt_device_login(p.device, login_json_.c_str(), again ? &on_restarted_status : &on_status,
                                           again ? &on_restarted_alarm : &on_alarm, &p);
            // A login has no task handle of its own; the device stands in for it, and null reports
            // a failed start as with the other tasks.
            return rc == 0 ? p.device : nullptr;
        };
    }

    // A task of no device: its result callback ends it (a device's logout does not).
    void set_up_http()
    {
        http_dir_ = std::make_unique<httptest::TempDir>();
        http_ = httptest::start_lighttpd(*http_dir_);
        ASSERT_TRUE(http_.ok()) << http_.error;
        http_json_ = R"({"http_method":"get","url":"http://127.0.0.1:)" + std::to_string(http_.port) +
                     R"(/open/index.txt"})";
        probe.stop = &jt_stop_http_client;
        probe.start = [this](Probe& p) -> void* {
            http_client_param param{http_json_.c_str(), status_of(p), &p};
            return jt_start_http_client(&param);
        };
    }

    // Its address is the user data of the callbacks. As a member of the fixture it outlives
    // TearDown, and with it the tasks that may still call back.
    Probe probe;
    // Declared before http_, so it is destroyed after it and the server's directory is still there
    // while the server goes away.
    std::unique_ptr<httptest::TempDir> http_dir_;
    httptest::Peer http_;
    std::string http_json_;
    std::shared_ptr<devsim::RecordListDevice> list_;
    std::shared_ptr<devsim::DownloadDevice> download_;
    std::shared_ptr<devsim::PictureDevice> pictures_;
    std::string dir_, download_json_, thumbs_json_, login_json_;
    std::shared_ptr<devsim::PlaybackDevice> playback_;
    std::shared_ptr<devsim::TalkDevice> talk_;
    std::shared_ptr<devsim::UpgradeDevice> upgrade_;
    std::string fw_;
};

TEST_P(CallbackEnd, EveryEndReturnsAndNoCallbackFollowsIt)
{
    const Case& c = GetParam();
    // Taken before the task starts: a stop must bring the device back to this number, as the
    // login's own connections stay open.
    const int login_connections = dev->open_connections();
    std::thread beside_call;
    // Created before the start, because the acting callback may come before the start has even
    // returned. It counts its end by the same rule as on_callback: a result of -1 ended nothing.
    if (c.beside)
        beside_call = beside(probe, [this] {
            probe.beside_rc = probe.end_call();
            if (probe.beside_rc != -1)
                ++probe.ends;
        });
    void* task = probe.start(probe);
    ASSERT_NE(task, nullptr);
    probe.handle = task;
    await_ends(probe, beside_call, std::string("the ") + name_of(c.end));

    // From inside a callback the end of the API is refused; beside it, it runs.
    const int want = c.end == End::Uninit ? -1 : 0;
    // -5 is accepted only when two stops race: the one beside came first and left this call no
    // task to stop.
    EXPECT_TRUE(probe.rc == want || (c.beside && c.end == End::Stop && probe.rc == -5)) << probe.rc;
    if (c.beside) {
        // The call beside may lose a logout race with -4, while the logout inside the callback
        // must still return 0. An uninit from beside must succeed even though the one inside the
        // callback is refused.
        EXPECT_TRUE(probe.beside_rc == 0 || (c.end == End::Stop && probe.beside_rc == -5) ||
                    (c.end == End::Logout && probe.beside_rc == -4))
            << probe.beside_rc;
    }
    if (c.end == End::Stop && c.beside && c.task != Task::Login) {
        // A result pair of 0 and -5 sums to 1. Two zeros would mean that both calls claim to have
        // ended the same task.
        EXPECT_EQ((probe.rc == 0) + (probe.beside_rc == 0), 1) << "one of two racing stops ends the task";
    }

    // Gives a late callback time to appear; read at once, the counter could be 0 just because
    // nothing had run yet.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(probe.late.load(), 0) << "callbacks began after an end call had returned";

    if (c.end == End::Restart) {
        void* again = probe.restarted.load();
        // A start from the callback either runs or says it did not.
        if (again) {
            EXPECT_TRUE(wait_for([&] { return probe.restarted_calls.load() > 0; }, 30s))
                << "the task started again from its callback never ran";
            // Stopped from a thread of its own so that a stop that never returns is caught by the
            // time limit.
            auto stopped = std::async(std::launch::async, [&] { return probe.stop(again); });
            if (stopped.wait_for(kBound) != std::future_status::ready)
                hung("the stop of the task started again");
            EXPECT_EQ(stopped.get(), 0);
        }
        // Both outcomes pass, so the output is the only place that tells which one happened.
        std::printf("started again from its callback: %s\n", again ? "runs" : "refused");
    }

    // The device sees the task's connections close (and the login's too after a logout). A
    // refused end leaves the task as it was.
    if (c.end == End::Uninit && !c.beside)
        return;
    // An uninit gets this far only with a thread beside, whose call was not refused. A login
    // counts under each end because its stop is a logout.
    const bool session_ends =
        c.end == End::Logout || c.end == End::Destroy || c.end == End::Uninit || c.task == Task::Login;
    const int left = session_ends ? 0 : login_connections;
    // Polls, since the device notices a closed connection some time after the call has returned.
    // Fewer connections than expected are accepted too.
    EXPECT_TRUE(wait_for([&] { return dev->open_connections() <= left; }))
        << dev->open_connections() << " connections open, " << left << " expected";
}

// Yields 122 cases: 13 callbacks with four ends, alone and beside, plus one restart make 13 * 9 =
// 117, and the HTTP client adds 5.
std::vector<Case> cases()
{
    std::vector<Case> out;
    const std::pair<Task, Callback> callbacks[] = {
        {Task::Preview, Callback::Status},        {Task::Preview, Callback::Data},
        {Task::RemotePlayback, Callback::Status}, {Task::RemotePlayback, Callback::Data},
        {Task::Talk, Callback::Status},           {Task::Talk, Callback::Data},
        {Task::Upgrade, Callback::Status},
        {Task::DaySearch, Callback::Status},      {Task::MonthSearch, Callback::Status},
        {Task::Download, Callback::Status},       {Task::Download, Callback::Data},
        {Task::Thumbnails, Callback::Status},     {Task::Login, Callback::Status},
    };
    for (const auto& [task, callback] : callbacks) {
        for (End end : {End::Stop, End::Logout, End::Destroy, End::Uninit})
            for (bool beside : {false, true})
                out.push_back({task, callback, end, beside});
        // Restart comes without a thread beside: end_call holds no start, so that thread would
        // only make a plain stop.
        out.push_back({task, callback, End::Restart, false});
    }
    // The HTTP client belongs to no device, so the logout and destroy cases are left out.
    for (End end : {End::Stop, End::Uninit})
        for (bool beside : {false, true})
            out.push_back({Task::HttpClient, Callback::Status, end, beside});
    out.push_back({Task::HttpClient, Callback::Status, End::Restart, false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

}  // namespace

}  // namespace callback_end_test
