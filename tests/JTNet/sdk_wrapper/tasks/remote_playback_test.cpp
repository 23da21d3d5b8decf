// Remote playback through jt_start_remote_playback against devsim's playback device: the recording
// is an ffmpeg-made clip, and every picture the player shows equals ffmpeg's decoding, in order;
// seeks and speed changes reopen the session as the device's capability asks; the stop leaves no
// callback behind. The play-mode rules in a table.
#include "task_bed.h"

#include "player_media.h"
#include "protocols/PlaybackDevice.h"
#include "tasks/player_api.h"
#include "tasks/remote_playback.h"

#include <picture/jt_picture.h>

#include <atomic>

using namespace std::chrono_literals;

namespace remote_playback_test {

namespace {

constexpr uint64_t kBegin = 1765000000;  // 2025-12-06 05:46:40 UTC

// Receives the callbacks of one task through user_data, so it must outlive that task. mu guards
// md5, which callbacks fill while the test reads it; the two atomics need no lock.
struct Viewer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> md5;
    jtapi_test::recorder rec;
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    // Takes ownership of the picture: it has to be hashed before JTPlayFreeFrame gives it back.
    // The hash covers i420_size bytes starting at the Y plane, so it relies on the U and V planes
    // following it without a gap.
    static int render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* v = static_cast<Viewer*>(user);
        // A call that arrives once the test has set stopped is counted here instead of failing at
        // once; the test reads the count later from its own thread.
        if (v->stopped)
            ++v->after_stop;
        {
            std::lock_guard<std::mutex> lock(v->mu);
            v->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
        }
        v->cv.notify_all();
        JTPlayFreeFrame(pic);
        return 1;
    }
    static void status(const char* json, void* user)
    {
        auto* v = static_cast<Viewer*>(user);
        if (v->stopped)
            ++v->after_stop;
        v->rec.add({"status", json ? json : ""});
    }
    // Returns false if fewer than n pictures came within 30 seconds. More than n may be there on
    // return, so callers compare a prefix or a minimum and not an exact count.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 30s, [&] { return md5.size() >= n; });
    }
    bool wait_status(const std::string& s)
    {
        return rec.wait([&](const std::vector<jtapi_test::event>& ev) {
            for (auto& e : ev)
                if (jtapi_test::parse(e.text)["status"].asString() == s)
                    return true;
            return false;
        }, 30s);
    }
};

// Only its address is used, as a non-null window handle for play_wnd.
int g_view = 0;

class RemotePlayback : public task_test::TaskBed {
protected:
    void SetUp() override
    {
        TaskBed::SetUp();
        const auto c = playtest::clip("h264_bf");
        // Without the clip there is nothing to compare, so the test is skipped before pd is
        // created.
        if (c.path.empty())
            GTEST_SKIP();
        auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
        uint32_t n = 0;
        // The cut takes the start time in microseconds, hence kBegin times 1000000. Each frame
        // then gets a running number from 1 at byte 8, and the final n doubles as the frame count
        // of the recording below.
        for (auto& f : playtest::cut_frames(c, kBegin * 1000000ull)) {
            wznet::store_le32(f.bytes.data() + 8, ++n);
            frames->push_back(f.bytes);
        }
        devsim::Recording r{kBegin, n};
        r.audio = false;
        r.media = frames;
        devsim::PlaybackDeviceConfig cfg;
        cfg.catalogue = {r};
        pd = std::make_shared<devsim::PlaybackDevice>(cfg);
        pd->attach(*dev);
    }
    // Starts a task with v as the receiver of both pictures and status texts. The text is kept in
    // json_ so that p.json points to storage owned by the fixture; a second start in the same test
    // overwrites it.
    void* start(Viewer& v, const std::string& json)
    {
        json_ = json;
        remote_playback_param p{};
        p.device = device;
        p.json = json_.c_str();
        p.play_wnd = &g_view;
        p.status_callback = &Viewer::status;
        p.user_data = &v;
        // The callback table holds void pointers, so the function needs a cast and the compiler
        // cannot check its signature. render must keep the parameters the player passes for slot
        // 1.
        p.play_callbacks[1] = reinterpret_cast<void*>(&Viewer::render);
        return jt_start_remote_playback(&p);
    }
    std::shared_ptr<devsim::PlaybackDevice> pd;
    std::string json_;
};

// Ten seconds, starting at kBegin.
const char* kRange = R"({"channel":1,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})";

}  // namespace

TEST_F(RemotePlayback, PicturesEqualFfmpegInOrderAndNoCallbackAfterTheStop)
{
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    Viewer v;
    void* task = start(v, kRange);
    ASSERT_NE(task, nullptr);
    // The last three pictures are not required, so the wait asks for three fewer than ffmpeg
    // decoded. The pause after it lets late ones arrive, and whatever was shown is then compared
    // as a prefix: 98 pictures are checked against the first 98 sums.
    ASSERT_TRUE(v.wait(want.size() - 3)) << v.md5.size();
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<std::mutex> lock(v.mu);
        // Has to stop the test on failure, as a longer list would carry the iterator below past
        // the end of want.
        ASSERT_LE(v.md5.size(), want.size());
        EXPECT_EQ(v.md5, std::vector<std::string>(want.begin(), want.begin() + long(v.md5.size())));
    }
    for (auto& t : v.rec.texts("status"))
        EXPECT_EQ(jtapi_test::parse(t)["channel"].asUInt(), 1u) << t;
    EXPECT_EQ(pd->opens(), 1);
    EXPECT_EQ(jt_stop_playback(task), 0);
    // Set only after the stop has returned, so that callbacks still running during the stop are
    // not counted. The 200 ms after it give a late one time to show.
    v.stopped = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(v.after_stop.load(), 0);
    // The handle is no longer valid after the first stop, and a second stop reports that with -5.
    EXPECT_EQ(jt_stop_playback(task), -5);
}

TEST_F(RemotePlayback, SeekReopensFromTheNamedTimeUntilTheEndOfItsDay)
{
    Viewer v;
    void* task = start(v, kRange);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(v.wait(5));
    EXPECT_EQ(jt_seek_by_time(task, "2025-12-06 05:46:41"), 0);
    // A date with slashes is refused with -1 and must not open a session, which the exact count of
    // 2 below confirms.
    EXPECT_EQ(jt_seek_by_time(task, "2025/12/06 05:46:41"), -1);
    // The seek returns before the device has seen the new session, so the count is polled for up
    // to 10 seconds.
    for (int i = 0; i < 1000 && pd->opens() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pd->opens(), 2);
    const auto bodies = pd->open_bodies();
    // The begin time sits at byte 12 and the end time at byte 20, eight bytes each, which is why
    // 28 bytes are needed. Inside a time the hour is at 4, the minute at 5 and the second at 6.
    // The end becomes 23:59:59 although the first request ended at 05:46:50.
    ASSERT_GE(bodies[1].size(), 28u);
    EXPECT_EQ(bodies[1][12 + 6], 41);      // begin second
    EXPECT_EQ(bodies[1][20 + 4], 23);      // end hour
    EXPECT_EQ(bodies[1][20 + 5], 59);
    EXPECT_EQ(bodies[1][20 + 6], 59);
    EXPECT_EQ(jt_stop_playback(task), 0);
}

TEST_F(RemotePlayback, SpeedChangesWithoutDeviceSupportStayInThePlayer)
{
    Viewer v;
    void* task = start(v, kRange);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(v.wait(3));
    // Capability 0 (the device information's byte is 0): every speed is the player's.
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"8 times faster"})"), 0);
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"pause"})"), 0);
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"normal"})"), 0);
    // Refusals differ by cause: -19 for a mode the device cannot do, -1 for an unknown mode name,
    // -3 for text that is not JSON. None of them ends the task, since the calls below still
    // succeed.
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"1 times reverse"})"), -19);  // no reverse support
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"3 times faster"})"), -1);
    EXPECT_EQ(jt_set_play_mode(task, "{"), -3);
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"main stream"})"), 0);  // already
    EXPECT_EQ(jt_request_more_frame(task), 0);
    // Gives an unwanted session time to reach the device before the count is read; a check made at
    // once could pass too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pd->opens(), 1);
    // Unlike the speeds, another stream has to come from the device, so this call does open a
    // second session.
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"sub stream"})"), 0);
    for (int i = 0; i < 1000 && pd->opens() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pd->opens(), 2);
    EXPECT_EQ(jt_stop_playback(task), 0);
    EXPECT_EQ(jt_request_more_frame(task), -5);
}

TEST_F(RemotePlayback, BadRequestsGiveNoTask)
{
    Viewer v;
    EXPECT_EQ(start(v, "{"), nullptr);
    EXPECT_EQ(start(v, R"({"begin time":"yesterday","end time":"today"})"), nullptr);
    EXPECT_EQ(jt_start_remote_playback(nullptr), nullptr);
    // The refusal comes before any contact with the device.
    EXPECT_EQ(pd->opens(), 0);
}

TEST(RemotePlayModes, DeviceCodesAndReopenRules)
{
    using jtapi::device_play_code;
    using jtapi::play_change_reopens;
    struct Code {
        int mode, a;
        uint32_t strategy;
        int want;
    };
    // The fourth argument is 9 for each row, so a mode that wrongly repeated the current code
    // would show up as 9. Mode 18 with 2 gives 4 under strategy 0 but 1 under strategy 2, so both
    // inputs matter.
    const Code codes[] = {{17, 2, 0, 2}, {17, 2, 2, 0}, {17, 1, 0, 1}, {17, 1, 2, 0}, {17, 0, 0, 0},
                          {18, 2, 0, 4}, {18, 2, 2, 1}, {18, 1, 0, 1}, {18, 1, 2, 1}, {19, 2, 0, 5},
                          {19, 2, 2, 2}, {19, 1, 0, 1}, {50, 2, 0, 20}, {51, 2, 0, 20}, {52, 2, 0, 21},
                          {54, 2, 0, 23}, {52, 1, 0, 0}, {16, 2, 0, 0}, {1, 2, 0, 0}};
    for (const auto& c : codes)
        EXPECT_EQ(device_play_code(c.mode, c.a, c.strategy, 9), c.want) << c.mode << " a=" << c.a;
    // Modes 3 and 48 return the current code, the last argument, whatever the capability.
    EXPECT_EQ(device_play_code(3, 2, 0, 9), 9);
    EXPECT_EQ(device_play_code(48, 0, 0, 7), 7);
    // The Part's cases.
    EXPECT_FALSE(play_change_reopens(18, 1, 0, 0, 0));  // capability 0: both codes 0
    // The arguments are the new mode, the old mode, the capability, the strategy and the current
    // code. Mode 18 with capability 2 gives code 4, which differs from the current 0, so the
    // session reopens.
    EXPECT_TRUE(play_change_reopens(18, 1, 2, 0, 0));
    EXPECT_FALSE(play_change_reopens(51, 50, 2, 0, 20));
    EXPECT_TRUE(play_change_reopens(52, 51, 2, 0, 20));
    EXPECT_FALSE(play_change_reopens(19, 18, 1, 0, 1));
    EXPECT_TRUE(play_change_reopens(19, 18, 2, 0, 4));
    EXPECT_TRUE(play_change_reopens(18, 17, 1, 2, 0));
    EXPECT_FALSE(play_change_reopens(3, 18, 2, 0, 4));  // pause repeats the current code
}

TEST(RemotePlayTimes, TextsParseByTheirSeparators)
{
    auto t = jtapi::parse_record_time("2024-05-01 10:00:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->month, 5);
    EXPECT_EQ(t->day, 1);
    EXPECT_EQ(t->hour, 10);
    EXPECT_FALSE(jtapi::parse_record_time("2024-05-01T10:00:00"));
    EXPECT_FALSE(jtapi::parse_record_time("2024/05/01 10:00:00"));
    EXPECT_FALSE(jtapi::parse_record_time(nullptr));
}

namespace {

// A device whose information says: speed capability 2 (byte 282) and reverse play (bit 1 of
// ControlBit2 at 500).
class RemotePlaybackFastDevice : public RemotePlayback {
protected:
    // Bit 1 is added with an OR so that the other bits of the answer survive. The size is asserted
    // first because both writes index straight into the answer.
    void configure(devsim::MediaSessionConfig& cfg) override
    {
        ASSERT_GT(cfg.login_answer.size(), 504u);
        cfg.login_answer[282] = 2;
        cfg.login_answer[500] |= 2;
    }
    // True once at least n sessions were opened, waiting up to 3 seconds. It does not notice extra
    // sessions, so the caller compares the exact count afterwards.
    bool opens_reach(int n)
    {
        for (int i = 0; i < 300 && pd->opens() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return pd->opens() >= n;
    }
};

}  // namespace

TEST_F(RemotePlaybackFastDevice, SpeedAndReverseReopenOnlyWhenTheDeviceCodeOrClassChanges)
{
    Viewer v;
    void* task = start(v, kRange);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(v.wait(3));
    ASSERT_EQ(pd->opens(), 1);
    const struct {
        const char* mode;
        int opens;
    } steps[] = {
        {"8 times faster", 2},   // code 4
        {"pause", 2},            // repeats the code, keeps the mode
        {"16 times faster", 3},  // both fast, capability 2: reopens
        {"1 times reverse", 4},  // code 20
        {"2 times reverse", 4},  // 50 and 51: no
        {"4 times reverse", 5},  // code 21
        {"normal", 6},
        {"2 times slower", 6},   // both slow, codes 0
    };
    for (const auto& s : steps) {
        const std::string json = std::string(R"({"operation type":")") + s.mode + "\"}";
        EXPECT_EQ(jt_set_play_mode(task, json.c_str()), 0) << s.mode;
        // For a step that must not reopen, opens_reach returns at once, since the count is already
        // there. This pause is what gives a wrong session the time to appear.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(opens_reach(s.opens)) << s.mode;
        EXPECT_EQ(pd->opens(), s.opens) << s.mode;
    }
    EXPECT_EQ(jt_stop_playback(task), 0);
}

TEST_F(RemotePlayback, ASyncGroupOfTwoRemotePlaybacksOpensTheirSessionsAndOwnsThem)
{
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    Viewer a, b;
    void* ta = start(a, R"({"channel":1,"sync play":true,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})");
    void* tb = start(b, R"({"channel":2,"sync play":true,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})");
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    // A member started with sync play waits for its group; the pause would expose a session opened
    // too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pd->opens(), 0);  // the group opens the sessions
    void* members[2] = {ta, tb};
    Viewer g;
    sync_playback_param sp{members, 2, &Viewer::status, &g};
    void* group = jt_start_sync_playback(&sp);
    ASSERT_NE(group, nullptr);
    for (int i = 0; i < 300 && pd->opens() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pd->opens(), 2);
    ASSERT_TRUE(a.wait(want.size() - 3));
    ASSERT_TRUE(b.wait(want.size() - 3));
    for (Viewer* v : {&a, &b}) {
        // The players may still be adding pictures, so each list is compared under its lock, again
        // as a prefix of the ffmpeg sums.
        std::lock_guard<std::mutex> lock(v->mu);
        EXPECT_EQ(v->md5, std::vector<std::string>(want.begin(), want.begin() + long(v->md5.size())));
    }
    // A stop entry on a member only deactivates it: the group still owns and ends it.
    EXPECT_EQ(jt_stop_playback(ta), 0);
    EXPECT_EQ(jt_stop_playback(group), 0);
    a.stopped = b.stopped = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.after_stop.load() + b.after_stop.load(), 0);
    // The member that was never stopped by itself and the one that was are both gone once the
    // group has stopped, and their old handles give null.
    EXPECT_EQ(jt_get_play_handle(tb), nullptr);  // ended with its group
    EXPECT_EQ(jt_get_play_handle(ta), nullptr);
}

// A stop that lands between the time line's claim of a member's render and its post must give
// the claim back, or the member's own stop waits for that render for ever.
TEST_F(RemotePlayback, DetachingAMemberThenEndingTheGroupReturns)
{
    Viewer a, b;
    void* ta = start(a, R"({"channel":1,"sync play":true,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})");
    void* tb = start(b, R"({"channel":2,"sync play":true,"begin time":"2025-12-06 05:46:40","end time":"2025-12-06 05:46:50"})");
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    void* members[2] = {ta, tb};
    sync_playback_param sp{members, 2, nullptr, nullptr};
    void* group = jt_start_sync_playback(&sp);
    ASSERT_NE(group, nullptr);
    // Ten pictures prove that the group's time line is running, so the detach below meets renders
    // under way.
    ASSERT_TRUE(a.wait(10));
    EXPECT_EQ(jt_sync_playback_del_session(group, tb), 0);  // one of two: only detached
    // There is no time limit around this call: if a render claim were lost, the test would hang
    // here instead of failing.
    EXPECT_EQ(jt_stop_playback(group), 0);
}
}  // namespace remote_playback_test
