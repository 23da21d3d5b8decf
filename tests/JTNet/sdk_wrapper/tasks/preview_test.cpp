// The preview task end to end: a device object logged in to devsim's media-session device, whose
// live stream is an ffmpeg-made clip; every picture the player hands to its render callback equals
// ffmpeg's own decoding of the clip, in order. Status texts, stream switch, the frame filter,
// refusals and the stop.
#include "task_bed.h"

#include "player_media.h"
#include "tasks/play_texts.h"
#include "tasks/player_api.h"

#include <picture/jt_picture.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Player threads fill this while the test thread reads it: mu guards md5, and the flags and
// counters are atomic so they need no lock. The callbacks get its address as a raw pointer, so it
// must stay alive until the task has been stopped or logged out.
struct Pictures {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> md5;
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    std::atomic<int> offered{0};
    // A plain int, because it is set before the preview starts and only read by the callback
    // afterwards.
    int filter_answer = 1;

    // Runs for each decoded picture. A picture that comes after stopped is set is still hashed and
    // freed, but it also raises after_stop, which the tests expect to stay 0.
    static int render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* p = static_cast<Pictures*>(user);
        if (p->stopped)
            ++p->after_stop;
        {
            std::lock_guard<std::mutex> lock(p->mu);
            // The hash has to be taken before JTPlayFreeFrame gives the picture back, since it
            // reads the pixels in place, starting at the Y plane and running over the whole I420
            // size.
            p->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
        }
        p->cv.notify_all();
        JTPlayFreeFrame(pic);
        return 1;
    }
    // Counts the frame before answering, so a test can tell frames that were offered and refused
    // from frames that did not come at all.
    static int filter(const void*, uint32_t, void* user)
    {
        auto* p = static_cast<Pictures*>(user);
        ++p->offered;
        return p->filter_answer;
    }
    // Set, it makes the live player decode without a view; the render callback then takes
    // every picture first, so this one is never called.
    static void picture(const _PictureCallbackInfo_*, void*) {}
    // Returns false when the limit passes with fewer than n pictures. The predicate looks at the
    // size first, so pictures that arrived before the call count as well.
    bool wait(size_t n, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] { return md5.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return md5.size();
    }
};

// Status texts delivered to the preview's status callback; the user pointer is shared with the
// render callback, so both live in one object.
struct PreviewUser : Pictures {
    jtapi_test::recorder rec;
    // A null text is recorded as an empty string, so it still appears as an event and the
    // std::string is not built from a null pointer.
    static void status(const char* json, void* user)
    {
        auto* u = static_cast<PreviewUser*>(user);
        if (u->stopped)
            ++u->after_stop;
        u->rec.add({"status", json ? json : ""});
    }
    std::vector<std::string> statuses()
    {
        std::vector<std::string> out;
        for (auto& t : rec.texts("status"))
            out.push_back(jtapi_test::parse(t)["status"].asString());
        return out;
    }
    // The count runs over every status since the start, not since the last call: after one stream
    // switch the second close is awaited with n = 2, after another with n = 3. False means 20
    // seconds went by without it.
    bool wait_status(const std::string& s, int n = 1)
    {
        return rec.wait([&](const std::vector<jtapi_test::event>& ev) {
            int c = 0;
            for (auto& e : ev)
                c += jtapi_test::parse(e.text)["status"].asString() == s;
            return c >= n;
        }, 20s);
    }
};

playtest::Clip clip() { return playtest::clip("h264_bf"); }

class PreviewTask : public task_test::TaskBed {
protected:
    // Each frame cut from the clip becomes one live frame of the simulated device. With no clip
    // the list stays empty, and the tests that need pictures skip themselves.
    void configure(devsim::MediaSessionConfig& cfg) override
    {
        const auto c = clip();
        if (c.path.empty())
            return;
        for (auto& f : playtest::cut_frames(c))
            cfg.live_frames.push_back(f.bytes);
    }
    // The result holds bare pointers to u and json, so both must outlive its use. Everything not
    // set here is zero, including data_callback, which leaves the frame filter off unless a test
    // sets it.
    _preview_param_ param(PreviewUser& u, const char* json)
    {
        _preview_param_ p{};
        p.device = device;
        p.json = json;
        p.status_callback = &PreviewUser::status;
        // Stored as a PreviewUser address, yet render and filter cast it back to Pictures. That
        // works because Pictures is the sole base and neither struct has virtual functions, so
        // both share one address; another base placed first would break the casts.
        p.user_data = &u;
        p.play_callbacks[1] = reinterpret_cast<void*>(&Pictures::render);  // block slot 2: render
        p.picture_callback = reinterpret_cast<void*>(&Pictures::picture);
        return p;
    }
    // One entry for each stream the device was asked to open. The tests read bytes 0 to 3 of the
    // body as the little-endian channel and byte 4 as the stream number.
    std::vector<devsim::MediaReceived> opens() { return received(71); }
};

}  // namespace

TEST_F(PreviewTask, PicturesEqualFfmpegAndStatusTextsComeInOrder)
{
    const auto c = clip();
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make the clip";
    const auto want = playtest::ffmpeg_md5(c);
    // Fixes the clip's length, so the wait below is for 40 - 3 = 37 pictures.
    ASSERT_EQ(want.size(), 40u);
    PreviewUser u;
    auto p = param(u, R"({"channel":1,"stream type":"sub stream"})");
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    // A live stream has no end: the pictures the decoder holds back for reordering (the clip has
    // B-frames) stay there, so all but those few come out, and they equal ffmpeg's in order.
    const size_t held_back = 3;
    ASSERT_TRUE(u.wait(want.size() - held_back)) << u.count();
    // The misspelling is part of the text that is delivered, and the match is exact. This close
    // concerns the device's stream: the task itself lives on, as the non-null play handle and the
    // successful stop further down show.
    ASSERT_TRUE(u.wait_status("preivew closed"));
    // Gives pictures past the 37th time to arrive, so that they are compared too.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(u.mu);
        // Must come before the comparison, which steps md5.size() places into want and would run
        // past its end if there were extra pictures.
        ASSERT_LE(u.md5.size(), want.size());
        EXPECT_EQ(u.md5, std::vector<std::string>(want.begin(), want.begin() + long(u.md5.size())));
    }
    // The device SDK's statuses in its order; player messages (none expected here) would be
    // "unknown error" or a listed text, never a raw code.
    std::vector<std::string> sdk;
    for (auto& s : u.statuses())
        if (s != "render picture" && s != "normal frame")
            sdk.push_back(s);
    EXPECT_EQ(sdk, (std::vector<std::string>{"start open stream", "open stream success", "network frame arrieved",
                                             "preivew closed"}));
    auto o = opens();
    ASSERT_EQ(o.size(), 1u);
    ASSERT_GE(o[0].body.size(), 5u);
    EXPECT_EQ(wznet::load_le32(o[0].body.data()), 1u);  // channel
    EXPECT_EQ(o[0].body[4], 1);                         // sub stream
    EXPECT_NE(jt_get_play_handle(task), nullptr);
    EXPECT_EQ(jt_stop_preview(task), 0);
    // Set once the stop has returned, so callbacks delivered while it was still running are not
    // counted as late.
    u.stopped = true;
    EXPECT_EQ(jt_stop_preview(task), -5);
    EXPECT_EQ(jt_get_play_handle(task), nullptr);
    // u must stay in scope through this pause; a late callback would show up here as a count
    // instead of touching a dead object.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(u.after_stop, 0);
}

TEST_F(PreviewTask, StreamSwitchReopensOnlyForAnotherStream)
{
    PreviewUser u;
    auto p = param(u, R"({"stream type":"zero channel stream"})");
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(u.wait_status("preivew closed"));
    ASSERT_EQ(opens().size(), 1u);
    EXPECT_EQ(opens()[0].body[4], 4);
    // Both names map to number 4, so the call succeeds without a new open request.
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"zero stream"})"), 0);  // the same number
    EXPECT_EQ(jt_switch_stream_type(task, "not json"), -3);
    // Absence can't be waited for, so the test allows time for a wrong reopen to reach the device
    // before counting again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opens().size(), 1u);
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"fourth stream"})"), 0);
    ASSERT_TRUE(u.wait_status("preivew closed", 2));
    auto o = opens();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1].body[4], 6);
    // An unlisted name falls back to number 0. The current stream is 6, so this still counts as a
    // change and opens a third stream.
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"what stream"})"), 0);  // main stream
    ASSERT_TRUE(u.wait_status("preivew closed", 3));
    o = opens();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[2].body[4], 0);
    EXPECT_EQ(jt_stop_preview(task), 0);
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"sub stream"})"), -5);
}

TEST_F(PreviewTask, AFilterThatDoesNotAnswerOneKeepsEveryFrameAway)
{
    const auto c = clip();
    if (c.path.empty())
        GTEST_SKIP();
    // 2 is tried besides 0 to show that a non-zero answer is not enough to let a frame through.
    for (int answer : {0, 2}) {
        PreviewUser u;
        u.filter_answer = answer;
        auto p = param(u, R"({"stream type":"sub stream"})");
        p.data_callback = &Pictures::filter;
        void* task = jt_start_preview(&p);
        ASSERT_NE(task, nullptr);
        // With every picture withheld there is none to wait for, so the close status marks the end
        // of the stream.
        ASSERT_TRUE(u.wait_status("preivew closed"));
        std::this_thread::sleep_for(300ms);
        EXPECT_GE(u.offered.load(), 40) << answer;
        EXPECT_EQ(u.count(), 0u) << answer;
        EXPECT_EQ(jt_stop_preview(task), 0);
    }
}

TEST_F(PreviewTask, BadJsonOrNoLoginGivesNoTask)
{
    PreviewUser u;
    auto bad = param(u, "{channel");
    EXPECT_EQ(jt_start_preview(&bad), nullptr);
    EXPECT_EQ(jt_start_preview(nullptr), nullptr);
    // Well-formed JSON with a channel of the wrong type is refused just like broken JSON.
    auto typed = param(u, R"({"channel":"one"})");
    EXPECT_EQ(jt_start_preview(&typed), nullptr);
    void* idle = jt_create_device();  // never logged in: the device SDK gives no stream
    auto p = param(u, "{}");
    p.device = idle;
    EXPECT_EQ(jt_start_preview(&p), nullptr);
    EXPECT_EQ(jt_destroy_device(idle), 0);
    // None of the refused starts got as far as asking the device for a stream.
    EXPECT_TRUE(opens().empty());
}

TEST_F(PreviewTask, DecodedFrameQueueAndValidFlag)
{
    PreviewUser u;
    auto p = param(u, "{}");
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    // Starts as false so that the true below must have been written by the call. The returned null
    // is the same for an empty queue and a stopped task; the flag alone tells them apart.
    bool valid = false;
    EXPECT_EQ(jt_get_decoded_frame(task, &valid), nullptr);
    EXPECT_TRUE(valid);
    EXPECT_EQ(jt_stop_preview(task), 0);
    EXPECT_EQ(jt_get_decoded_frame(task, &valid), nullptr);
    EXPECT_FALSE(valid);
}

TEST_F(PreviewTask, LogoutEndsThePreviewAndNoCallbackFollows)
{
    PreviewUser u;
    auto p = param(u, R"({"stream type":"sub stream"})");
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    // Makes sure the preview is under way, so the logout has a running task to end. No stop is
    // called afterwards: the null play handle shows that the task is already gone.
    ASSERT_TRUE(u.wait_status("start open stream"));
    EXPECT_EQ(jt_device_logout(device), 0);
    u.stopped = true;
    EXPECT_EQ(jt_get_play_handle(task), nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(u.after_stop, 0);
}

// ---- the word tables -------------------------------------------------------------------------

TEST(PlayTexts, StreamNumbers)
{
    const std::pair<const char*, int> cases[] = {{"main stream", 0},   {"sub stream", 1},          {"mobile stream", 2},
                                                 {"zero stream", 4},   {"zero channel stream", 4}, {"fourth stream", 6},
                                                 {"third stream", 0},  {"", 0}};
    for (auto& c : cases)
        EXPECT_EQ(jtapi::stream_number(c.first), c.second) << c.first;
}

TEST(PlayTexts, PreviewStatusAndPlayerMessages)
{
    EXPECT_EQ(jtapi::preview_status_text(200), nullptr);
    EXPECT_EQ(jtapi::preview_status_text(205), nullptr);
    EXPECT_STREQ(jtapi::preview_status_text(204), "preivew closed");
    EXPECT_STREQ(jtapi::preview_status_text(326), "4k frame");
    EXPECT_STREQ(jtapi::preview_status_text(323), "preview active failed");
    // The same code reads differently by table: 36 is "decode failed" for local playback, but
    // unknown to the preview and sync tables.
    EXPECT_STREQ(jtapi::preview_player_text(36), "unknown error");
    EXPECT_STREQ(jtapi::preview_player_text(40), "render picture");
    EXPECT_STREQ(jtapi::local_playback_text(36), "decode failed");
    EXPECT_STREQ(jtapi::local_playback_text(39), "network frame arrieved");
    EXPECT_STREQ(jtapi::local_playback_text(99), "unknown error");
    EXPECT_STREQ(jtapi::sync_playback_text(11), "file play end");
    EXPECT_STREQ(jtapi::sync_playback_text(36), "unknown error");
}

TEST(PlayTexts, PlayModes)
{
    const std::pair<const char*, int> cases[] = {
        {"normal", 1},         {"pause", 3},          {"single frame", 48},   {"16 times slower", 7},
        {"8 times slower", 6}, {"4 times slower", 5}, {"2 times slower", 4},  {"2 times faster", 16},
        {"4 times faster", 17}, {"8 times faster", 18}, {"16 times faster", 19}};
    for (auto& c : cases)
        EXPECT_EQ(jtapi::play_mode_number(c.first), c.second) << c.first;
    // Unlike stream names, an unlisted play mode has no default and gives a false result.
    EXPECT_FALSE(jtapi::play_mode_number("3 times faster"));
}

TEST(PlayTexts, UtcTextsAgainstTimegm)
{
    // Covers the epoch itself, a leap day, fields without leading zeros and 2038-01-19 03:14:08,
    // which is 2147483648 seconds and one more than a signed 32-bit count holds.
    const char* cases[] = {"1970-01-01 00:00:00", "2012-02-29 00:00:00", "2000-03-01 12:34:56",
                           "2100-12-31 23:59:59", "2038-01-19 03:14:08", "2024-2-3 4:5:6"};
    for (const char* text : cases) {
        std::tm tm{};
        ASSERT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                              &tm.tm_sec),
                  6);
        // A tm counts years from 1900 and months from 0, so 2012-02-29 becomes year 112, month 1.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const auto want = static_cast<uint64_t>(timegm(&tm)) * 1000000u;
        EXPECT_EQ(jtapi::utc_text_to_microseconds(text), want) << text;
    }
    // Dates that don't exist must be refused, not carried over: timegm would turn 30 February 2012
    // into 1 March.
    for (const char* text : {"2012-02-30 00:00:00", "2012-13-01 00:00:00", "2012-00-10 00:00:00", "yesterday", ""})
        EXPECT_FALSE(jtapi::utc_text_to_microseconds(text)) << text;
}

TEST(PlayTexts, ZoomTextHasTheSixMembers)
{
    const auto v = jtapi_test::parse(jtapi::zoom_text({1920, 1080, 10, 20, 300, 400}));
    EXPECT_EQ(v["picture width"].asInt(), 1920);
    EXPECT_EQ(v["picture height"].asInt(), 1080);
    EXPECT_EQ(v["zoom left"].asInt(), 10);
    EXPECT_EQ(v["zoom top"].asInt(), 20);
    EXPECT_EQ(v["zoom width"].asInt(), 300);
    EXPECT_EQ(v["zoom height"].asInt(), 400);
    // Together with the six lookups this proves that there is no further member.
    EXPECT_EQ(v.size(), 6u);
}
