// Local playback, the time questions, capture and local recording and the player controls
// through the jt_ entries: record files written from an ffmpeg-made clip play every picture as
// ffmpeg decodes it; captured pictures are read by ImageMagick's identify and recordings by
// ffprobe.
#include "task_bed.h"

#include "player_media.h"
#include "tasks/player_api.h"
#include "BaseRecordFile.h"
#include "workers/record_frame_writer.h"

#include <picture/jt_picture.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

using namespace std::chrono_literals;

namespace player_tasks_test {

namespace {

// Plays, records, converts and captures one ffmpeg-made clip through the jt_ entries and compares
// the outcome with what ffmpeg, ffprobe or identify make of it. A Player is the user pointer of a
// task: the callbacks add picture hashes and status texts to it, while the test waits for a status
// with wait_status() and then calls settle(), because the last pictures may trail the status.
// write_record() makes the source file and local_param() ties it to a Player. Stopped handles are
// passed in again on purpose, since the entries must still answer them with a defined result.
struct Player {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> md5;
    jtapi_test::recorder rec;
    // Gives the frame back with JTPlayFreeFrame after the hash has read its buffer. The hash takes
    // i420_size bytes from the y pointer on, so the planes are treated as one block. The lock is
    // dropped before the waiting test is woken.
    static int render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* p = static_cast<Player*>(user);
        {
            std::lock_guard<std::mutex> lock(p->mu);
            p->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
        }
        p->cv.notify_all();
        JTPlayFreeFrame(pic);
        return 1;
    }
    static void picture(const _PictureCallbackInfo_*, void*) {}
    static void status(const char* json, void* user) { static_cast<Player*>(user)->rec.add({"status", json ? json : ""}); }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return md5.size();
    }
    // The predicate walks the whole list of events, so a status that arrived before the call
    // counts as well. Without a match the wait gives up after 30 seconds.
    bool wait_status(const std::string& s)
    {
        return rec.wait([&](const std::vector<jtapi_test::event>& ev) {
            for (auto& e : ev)
                if (jtapi_test::parse(e.text)["status"].asString() == s)
                    return true;
            return false;
        }, 30s);
    }
    // Until n pictures came and then no more for a while.
    void settle(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The result is ignored: after 30 seconds the method goes on with fewer than n pictures,
        // so callers must check the list themselves. With n = 0 this wait ends at once and just
        // the quiet phase below remains.
        cv.wait_for(lock, 30s, [&] { return md5.size() >= n; });
        size_t seen = md5.size();
        // A new picture restarts the 500 ms window. With 38 seen and a 39th after 200 ms, seen
        // becomes 39 and another full 500 ms must pass without change.
        while (cv.wait_for(lock, 500ms, [&] { return md5.size() != seen; }))
            seen = md5.size();
    }
};

int g_view = 0;  // stands for a view: no view renderer is installed in these tests

std::string temp_path(const std::string& name) { return playtest::temp_dir() + "/" + name; }

// The clip written into a record file with the player's record-file API.
std::string write_record(const std::string& name)
{
    const auto c = playtest::clip("h264_bf");
    const std::string path = temp_path(name);
    std::remove(path.c_str());
    void* w = JTPlayCreateRecordFile(path.c_str());
    EXPECT_NE(w, nullptr);
    for (auto& f : playtest::cut_frames(c))
        JTPlayInputRecordFile(w, f.head(), int(f.bytes.size()));
    JTPlayDestroyRecordFile(w);
    return path;
}

_local_playback_param_ local_param(Player& p, const std::string& json)
{
    // lp.json points into this static string, so it stays valid after the return, but the next
    // call overwrites it. A param has to be used before another one is made, which is how the
    // tests order their calls.
    static std::string keep;
    keep = json;
    _local_playback_param_ lp{};
    lp.json = keep.c_str();
    lp.play_wnd = &g_view;
    lp.status_callback = &Player::status;
    lp.user_data = &p;
    lp.play_callbacks[1] = reinterpret_cast<void*>(&Player::render);
    return lp;
}

class LocalPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        if (playtest::clip("h264_bf").path.empty())
            GTEST_SKIP() << "ffmpeg could not make the clip";
    }
    void TearDown() override { jt_sdk_wrapper_uninit(nullptr); }
};

}  // namespace

class LocalPlaybackKinds : public LocalPlayback, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalPlaybackKinds, PlaysEveryPictureAsFfmpegThenReportsTheEnd)
{
    const std::string path = write_record(std::string("local_play.") + GetParam());
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    Player p;
    auto lp = local_param(p, R"({"file name":")" + path + R"("})");
    void* task = jt_start_local_playback(&lp);
    ASSERT_NE(task, nullptr);
    // The end status can come before the last pictures have been rendered, so settle() follows it.
    // A file has an end at which the decoder can give out the pictures it holds back, hence the
    // full list is compared here, unlike on a live stream.
    ASSERT_TRUE(p.wait_status("file play end"));
    p.settle(want.size());
    {
        std::lock_guard<std::mutex> lock(p.mu);
        EXPECT_EQ(p.md5, want);
    }
    // The picture on screen is the last one: its time and the file's range agree.
    char text[32];
    EXPECT_EQ(jt_get_current_time(task, text, sizeof text), 0);
    // A text such as 2023-11-14 22:13:20 has 19 characters and needs a 20th byte for the closing
    // zero, so a size of 19 is refused.
    EXPECT_EQ(jt_get_current_time(task, text, 19), -1);
    // The clip's times start at second 1700000000, which is 2023-11-14 22:13:20 UTC, so the last
    // picture has to lie after it.
    EXPECT_GT(jt_get_current_time_millisecond(task), 1700000000000u);
    EXPECT_EQ(jt_stop_playback(task), 0);
    // The handle is gone now: a second stop returns -5, and the time query, which returns a time
    // and no code, gives 0.
    EXPECT_EQ(jt_stop_playback(task), -5);
    EXPECT_EQ(jt_get_current_time_millisecond(task), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocalPlaybackKinds, ::testing::Values("jtr", "mp4"));

TEST_F(LocalPlayback, AListSkipsAMissingFileAndPlaysTheNext)
{
    const std::string path = write_record("local_list.jtr");
    Player p;
    // The first entry names a file that does not exist. The second gives 0 for both times and
    // still has to play, so zeros must not cut it short.
    auto lp = local_param(p, R"({"file list":[{"path":")" + temp_path("missing.jtr") + R"("},{"path":")" + path +
                                 R"(","begin time":0,"end time":0}]})");
    void* task = jt_start_local_playback(&lp);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(p.wait_status("file play end"));
    EXPECT_GT(p.count(), 30u);
    EXPECT_EQ(jt_stop_playback(task), 0);
}

TEST_F(LocalPlayback, StartFailuresGiveNoTask)
{
    Player p;
    const std::string long_name(1100, 'a');
    const std::string long_password(80, 'p');
    const std::string path = write_record("local_fail.jtr");
    // A start that fails has to return null. In the password case the file itself is good, which
    // leaves the 80-character password as the reason to refuse; the long name comes to 1101
    // characters with its slash.
    const std::string cases[] = {
        "{file",                                                              // not JSON
        R"({"file name":"","file list":[]})",                                 // nothing to play
        R"({"file name":")" + temp_path("nowhere.jtr") + R"("})",              // not found
        R"({"file name":"/)" + long_name + R"("})",                           // would be cut
        R"({"file name":")" + path + R"(","password":")" + long_password + R"("})",
        R"({"file list":[{"path":7}]})",                                      // wrong type
    };
    for (const auto& json : cases) {
        auto lp = local_param(p, json);
        EXPECT_EQ(jt_start_local_playback(&lp), nullptr) << json.substr(0, 60);
    }
    EXPECT_EQ(jt_start_local_playback(nullptr), nullptr);
}

TEST_F(LocalPlayback, ModesSeeksAndASyncMemberRefusesItsStop)
{
    const std::string path = write_record("local_modes.jtr");
    Player p;
    auto lp = local_param(p, R"({"file name":")" + path + R"("})");
    void* task = jt_start_local_playback(&lp);
    ASSERT_NE(task, nullptr);
    // An unknown operation in valid JSON gives -1, while text that is not JSON gives -3.
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"3 times faster"})"), -1);
    EXPECT_EQ(jt_set_play_mode(task, "mode"), -3);
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"2 times faster"})"), 0);
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"normal"})"), 0);
    EXPECT_EQ(jt_seek_by_time(task, "2023-11-14 22:13:20"), 0);  // the clip's first second
    // February 30 fits the pattern but is no real day, so it must be refused and not rolled over
    // into March.
    EXPECT_EQ(jt_seek_by_time(task, "2023-02-30 22:13:20"), -1);
    EXPECT_EQ(jt_seek_by_key_frame_index(task, 1), 0);
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"sub stream"})"), -1);  // not a preview
    EXPECT_EQ(jt_stop_playback(task), 0);
    EXPECT_EQ(jt_set_play_mode(task, R"({"operation type":"normal"})"), -5);

    auto sp = local_param(p, R"({"file name":")" + path + R"(","sync play":true})");
    // The refused stop must leave this task alive, which the non-null play handle at the end of
    // the test shows.
    void* member = jt_start_local_playback(&sp);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(jt_stop_playback(member), -5);  // only a sync group ends it
    EXPECT_NE(jt_get_play_handle(member), nullptr);
}

TEST_F(LocalPlayback, FileTimesAndKeyFrames)
{
    const std::string path = write_record("local_times.jtr");
    const auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    uint64_t first = UINT64_MAX, last = 0;
    int keys = 0;
    // The smallest and largest times are searched for, because frames are stored in decoding order
    // and with B-frames their times need not rise steadily.
    for (auto& f : frames) {
        auto* h = const_cast<playtest::Frame&>(f).head();
        first = std::min<uint64_t>(first, h->time);
        last = std::max<uint64_t>(last, h->time);
        keys += f.type() == 'I';
    }
    char out[512];
    ASSERT_EQ(jt_get_file_time(path.c_str(), out, sizeof out), 0);
    auto v = jtapi_test::parse(out);
    // Adding 500 before dividing rounds microseconds to the nearest millisecond: 1499 gives 1 and
    // 1500 gives 2.
    EXPECT_EQ(v["begin time millisecond"].asUInt64(), (first + 500) / 1000);
    EXPECT_EQ(v["begin time"].asString(), "2023-11-14 22:13:20");
    // The end is the player's: its own answer for the same file, in milliseconds and as text.
    void* play = JTPlayCreatePlayInstance(0);
    ASSERT_EQ(JTPlayOpenPlayFile(play, path.c_str()), 0);
    uint64_t b = 0, e = 0;
    JTPlayGetPlayFileTimeRange(play, &b, &e);
    // The same instance is opened on a missing path just to learn the player's own code, after the
    // range has been read. If that code is -2, jt_get_file_time must return -8 for such a path,
    // otherwise -2.
    const int missing = JTPlayOpenPlayFile(play, temp_path("nowhere.jtr").c_str());
    JTPlayDestroyPlayInstance(play);
    EXPECT_EQ(b, first);
    EXPECT_GT(e, first);
    // The player's end may lie before the largest frame time, so it is bounded here and not
    // compared for equality.
    EXPECT_LE(e, last);
    EXPECT_EQ(v["end time millisecond"].asUInt64(), (e + 500) / 1000);
    // The copy rule: exactly as long as the text is too short by the zero.
    const int n = int(std::strlen(out));
    EXPECT_EQ(jt_get_file_time(path.c_str(), out, n), -6);
    EXPECT_EQ(jt_get_file_time(path.c_str(), out, n + 1), 0);
    EXPECT_EQ(jt_get_file_time(temp_path("nowhere.jtr").c_str(), out, sizeof out), missing == -2 ? -8 : -2);

    // The empty filename member must not win over the filled file_name.
    const std::string json = R"({"filename":"","file_name":")" + path + R"("})";
    get_file_time_v1_param p{json.c_str(), out, int32_t(sizeof out)};
    ASSERT_EQ(jt_get_file_time_v1(&p), 0);
    EXPECT_EQ(jtapi_test::parse(out)["end time millisecond"].asUInt64(), (e + 500) / 1000);
    get_file_time_v1_param bad{"{not json", out, int32_t(sizeof out)};
    EXPECT_EQ(jt_get_file_time_v1(&bad), -1);
    EXPECT_EQ(jt_get_file_time_v1(nullptr), -1);

    EXPECT_EQ(jt_get_file_key_frame_count(path.c_str()), keys);
    EXPECT_EQ(jt_get_file_key_frame_count(temp_path("nowhere.jtr").c_str()), 0);
}

TEST_F(LocalPlayback, CaptureByThePlayerIsReadByIdentify)
{
    if (playtest::run("command -v identify").empty())
        GTEST_SKIP() << "no identify";
    const std::string path = write_record("local_capture.jtr");
    Player p;
    auto lp = local_param(p, R"({"file name":")" + path + R"("})");
    lp.play_callbacks[1] = nullptr;  // the pictures go to the (null) view, so one stays on screen
    void* task = jt_start_local_playback(&lp);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(p.wait_status("file play end"));
    for (const char* ext : {"bmp", "png"}) {
        const std::string shot = temp_path(std::string("shot.") + ext);
        std::remove(shot.c_str());
        const std::string json = R"({"picture name":")" + shot + R"("})";
        ASSERT_EQ(jt_capture_picture(task, json.c_str()), 0) << ext;
        EXPECT_EQ(playtest::run("identify -format '%w %h' " + shot), "350 198") << ext;
    }
    struct Got {
        int calls = 0, length = 0;
    } got;
    capture_picture_buf_param bp{};
    bp.picture_format = 0;
    // The lambda captures nothing, so it converts to a plain function pointer, and its results
    // travel through the user pointer. The callback must have run by the time the entry returns,
    // as got is read right after it without a wait.
    bp.capture_callback = [](const uint8_t*, int length, int, void* user) {
        auto* g = static_cast<Got*>(user);
        ++g->calls;
        g->length = length;
    };
    bp.capture_user_data = &got;
    EXPECT_EQ(jt_capture_picture_to_buf(task, &bp), 0);
    EXPECT_EQ(got.calls, 1);
    // The size of a 24-bit BMP: 54 bytes of headers, then rows padded to a multiple of 4. A row is
    // 350 * 3 = 1050 bytes, padded to 1052, and 1052 * 198 + 54 = 208350.
    EXPECT_EQ(got.length, 54 + ((350 * 3 + 3) & ~3) * 198);
    EXPECT_EQ(jt_capture_picture(task, "{"), -3);
    int w = 0, h = 0;
    EXPECT_EQ(jt_get_frame_width_and_height(task, &w, &h), 0);
    EXPECT_EQ(w, 350);
    EXPECT_EQ(h, 198);
    const jt_rect r{0.25f, 0.25f, 0.75f, 0.75f};
    EXPECT_EQ(jt_adjust_render_frame_rect(task, &r), 0);
    EXPECT_EQ(jt_stop_playback(task), 0);
    EXPECT_EQ(jt_capture_picture(task, R"({"picture name":"/tmp/x.bmp"})"), -5);
    EXPECT_EQ(jt_capture_picture_to_buf(task, &bp), -5);
}

// ---- on a live preview -------------------------------------------------------------------------

namespace {

// configure() puts the clip's frames into the simulated device's configuration, and start() opens
// a preview on it with a Player as user pointer. The Player has to outlive the task, because the
// callbacks write through its address.
class LiveTask : public task_test::TaskBed {
protected:
    void configure(devsim::MediaSessionConfig& cfg) override
    {
        for (auto& f : playtest::cut_frames(playtest::clip("h264_bf")))
            cfg.live_frames.push_back(f.bytes);
    }
    void* start(Player& p)
    {
        _preview_param_ pp{};
        pp.device = device;
        pp.json = R"({"stream type":"sub stream"})";
        pp.status_callback = &Player::status;
        pp.user_data = &p;
        pp.picture_callback = reinterpret_cast<void*>(&Player::picture);
        pp.play_callbacks[1] = reinterpret_cast<void*>(&Player::render);
        return jt_start_preview(&pp);
    }
};

}  // namespace

TEST_F(LiveTask, LocalRecordingOfThePreviewIsReadByFfprobe)
{
    if (playtest::clip("h264_bf").path.empty() || playtest::run("command -v ffprobe").empty())
        GTEST_SKIP();
    Player p;
    void* task = start(p);
    ASSERT_NE(task, nullptr);
    const std::string file = temp_path("live_record.mp4");
    std::remove(file.c_str());
    const std::string json = R"({"file name":")" + file + R"(","max single file size":0})";
    ASSERT_EQ(jt_start_record(task, json.c_str()), 0);
    // The text must match the library's status letter for letter, spelling included.
    ASSERT_TRUE(p.wait_status("preivew closed"));
    // Lets pictures still on their way come out before the recording is stopped; with 0 it waits
    // just for 500 ms of quiet.
    p.settle(0);
    record_ex_param range{};
    EXPECT_EQ(jt_stop_record_ex(task, &range), 0);
    EXPECT_GE(range.end_time, range.begin_time);
    const std::string probe = playtest::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + file);
    // The first 13 characters are the codec, width and height with their commas, and what follows
    // is the frame count. Recording starts when the preview is already running, so the count is
    // checked to be above 0 and not against the clip's length.
    EXPECT_EQ(probe.substr(0, 13), "h264,350,198,") << probe;
    EXPECT_GT(std::atoi(probe.substr(13).c_str()), 0) << probe;
    // While the task lives, broken JSON gives -3. After the stop, the JSON that worked before
    // gives -5, so the code then speaks about the task.
    EXPECT_EQ(jt_start_record(task, "{"), -3);
    EXPECT_EQ(jt_stop_preview(task), 0);
    EXPECT_EQ(jt_start_record(task, json.c_str()), -5);
    EXPECT_EQ(jt_stop_record_ex(task, nullptr), -5);
}

TEST_F(LiveTask, ControlsAnswerTheirCodes)
{
    Player p;
    void* task = start(p);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(p.wait_status("preivew closed"));
    p.settle(30);
    char info[64];
    EXPECT_EQ(jt_get_stream_info(task, info, sizeof info), 0);
    const auto v = jtapi_test::parse(info);
    EXPECT_TRUE(v.isMember("frame rate") && v.isMember("bit rate")) << info;
    // rfind with position 0 can match just at the start, so this is a starts-with check that also
    // fixes the space after the colon.
    EXPECT_EQ(std::string(info).rfind("{\"frame rate\": ", 0), 0u) << info;
    EXPECT_EQ(jt_get_stream_info(task, info, 10), -1);  // the text does not fit: none of it
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(jt_get_net_stream_info(task, info, sizeof info), 0);
    EXPECT_EQ(jt_get_stream_info(task, nullptr, 64), -1);
    int w = 0, h = 0;
    EXPECT_EQ(jt_set_video_proportion(task, R"({"proportion":"5:4 proportion"})"), 0);
    EXPECT_EQ(jt_set_video_proportion(task, "{"), -3);
    // Refused values in valid JSON give -3 from the two fisheye entries, whereas jt_set_play_mode
    // gives -1 for an operation it does not know.
    EXPECT_EQ(jt_fisheye_mouse_control(task, R"({"mouse flag":"mouse rbutton down"})"), -3);
    EXPECT_EQ(jt_fisheye_mouse_control(task, R"({"mouse flag":"mouse move","mouse x":0.5})"), 0);
    EXPECT_EQ(jt_fisheye_ptz_control(task, R"({"operation":"spin"})"), -3);
    EXPECT_EQ(jt_fisheye_ptz_control(task, R"({"operation":"zoom out","speed":25,"flag":"start"})"), 0);
    EXPECT_EQ(jt_set_fishsye_mode(task, 1), 0);
    EXPECT_EQ(jt_play_lost(task, nullptr), 0);
    EXPECT_EQ(jt_play_reset(task, nullptr), 0);
    // This entry is called without a task. Null JSON is accepted as well, but broken JSON is not.
    EXPECT_EQ(jt_play_dynamic_config(nullptr, R"({"max hardware decode num":2})"), 0);
    EXPECT_EQ(jt_play_dynamic_config(nullptr, "{"), -3);
    EXPECT_EQ(jt_play_dynamic_config(nullptr, nullptr), 0);
    const jt_rect r{0.25f, 0.25f, 0.75f, 0.75f};
    EXPECT_EQ(jt_adjust_render_frame_rect(task, &r), 0);
    EXPECT_EQ(jt_draw_rect(task, &r, 2), 0);
    EXPECT_EQ(jt_upload_picture_from_memory(nullptr, "x", 1), nullptr);
    EXPECT_EQ(jt_stop_preview(task), 0);

    // Every entry on a task that is gone.
    const int gone[] = {jt_open_sound(task),       jt_close_sound(task),        jt_set_volume(task, 3),
                        jt_get_volume(task),       jt_set_mute_on(task),        jt_set_mute_off(task),
                        jt_set_fishsye_mode(task, 1), jt_draw_rect(task, &r, 1), jt_get_stream_info(task, info, 64),
                        jt_play_lost(task, nullptr), jt_capture_picture(task, "{}"), jt_stop_record(task),
                        jt_get_frame_width_and_height(task, &w, &h), jt_set_play_mode(task, "{}")};
    // The calls were made while the array was being filled, after the stop above. Even where the
    // JSON holds nothing to act on, the missing task has to decide the code.
    for (int code : gone)
        EXPECT_EQ(code, -5);
    // These two have no error code to give, so a gone task reads as 0 and null.
    EXPECT_EQ(jt_window_in_zoom_status(task), 0);
    EXPECT_EQ(jt_get_play_handle(task), nullptr);
    EXPECT_EQ(jt_get_volume(nullptr), -5);
}

TEST_F(LiveTask, CaptureByTheDeviceNeedsALogin)
{
    void* idle = jt_create_device();
    EXPECT_EQ(jt_capture_picture_from_device(idle, R"({"channel":0,"picture name":"/tmp/a.jpg"})"), -13);
    // The idle device is not logged in either, so -3 here shows that the JSON is checked before
    // the login. The null device below gets valid JSON, which leaves the device as the reason for
    // -4.
    EXPECT_EQ(jt_capture_picture_from_device(idle, "{"), -3);
    EXPECT_EQ(jt_capture_picture_from_device(nullptr, "{}"), -4);
    jt_destroy_device(idle);
    const std::string too_long = "/tmp/" + std::string(300, 'n') + ".jpg";
    const std::string json = R"({"picture name":")" + too_long + R"("})";
    EXPECT_EQ(jt_capture_picture_from_device(device, json.c_str()), -1);  // refused, not cut
}

// ---- the download worker's frame writer ---------------------------------------------------------

TEST(DownloadFrameWriter, TheApiRoutesDownloadFramesThroughThePlayersWriter)
{
    // A plain TEST has no fixture, so the clip check, the init and the uninit are done in the
    // body.
    const auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    if (frames.empty())
        GTEST_SKIP();
    const std::string path = temp_path("writer.jtr");
    // Returns the code of the damaged frame's write. That write comes before the good ones, so
    // when the playback below shows exactly the clip's pictures, the refused frame has not
    // disturbed the file. The file object is local to the lambda, so it is released before the
    // playback opens the path.
    auto write_all = [&]() {
        std::remove(path.c_str());
        auto file = CreateRecordFile(path.c_str());
        EXPECT_EQ(file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0), 0);
        auto bad = frames[0].bytes;
        bad.resize(60);  // the head still claims the whole payload
        const int refused = wznet::write_record_frame(file.get(), bad.data(), int(bad.size()));
        for (auto f : frames)
            EXPECT_EQ(wznet::write_record_frame(file.get(), f.bytes.data(), int(f.bytes.size())), 0);
        return refused;
    };
    ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
    // The player's writer checks the payload length against the bytes present.
    EXPECT_EQ(write_all(), -1);
    // And what it wrote plays back as ffmpeg decodes the clip.
    Player p;
    auto lp = local_param(p, R"({"file name":")" + path + R"("})");
    void* task = jt_start_local_playback(&lp);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(p.wait_status("file play end"));
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    p.settle(want.size());
    {
        std::lock_guard<std::mutex> lock(p.mu);
        EXPECT_EQ(p.md5, want);
    }
    EXPECT_EQ(jt_stop_playback(task), 0);
    jt_sdk_wrapper_uninit(nullptr);
}

// ---- conversion ----------------------------------------------------------------------------------

namespace {
// User pointer of a conversion: on() stores the progress texts as they come, and values() turns
// them into numbers in the same order.
struct Progress {
    jtapi_test::recorder rec;
    static void on(const char* json, void* user) { static_cast<Progress*>(user)->rec.add({"progress", json ? json : ""}); }
    std::vector<int> values()
    {
        std::vector<int> out;
        for (auto& t : rec.texts("progress"))
            out.push_back(jtapi_test::parse(t)["progress"].asInt());
        return out;
    }
};
}  // namespace

TEST_F(LocalPlayback, ConversionToMp4ReportsProgressAndReadsBackInFfprobe)
{
    if (playtest::run("command -v ffprobe").empty())
        GTEST_SKIP();
    const std::string src = write_record("convert_src.jtr");
    const std::string dst = temp_path("convert_out.mp4");
    std::remove(dst.c_str());
    Progress pr;
    const std::string json = R"({"source file":")" + src + R"(","target file":")" + dst + R"("})";
    void* task = jt_start_convert_file(json.c_str(), &Progress::on, &pr);
    ASSERT_NE(task, nullptr);
    // Looks at the newest event alone, so the wait ends when the last reported progress is 100.
    ASSERT_TRUE(pr.rec.wait([&](const std::vector<jtapi_test::event>& ev) {
        return !ev.empty() && jtapi_test::parse(ev.back().text)["progress"].asInt() == 100;
    }, 30s));
    // The wrong stop entry must refuse the handle and leave the conversion task in place, which
    // the 0 from the right entry on the next line confirms.
    EXPECT_EQ(jt_stop_playback(task), -5);  // not a playback
    EXPECT_EQ(jt_stop_convert_file(task), 0);
    EXPECT_EQ(jt_stop_convert_file(task), -5);
    const auto values = pr.values();
    // Progress may repeat a value but must not fall.
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]);
    const std::string n = playtest::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 '" + dst + "'");
    EXPECT_EQ(size_t(std::atoi(n.c_str())), playtest::ffmpeg_md5(playtest::clip("h264_bf")).size());

    // A source the player cannot read: no task.
    const std::string missing = R"({"source file":")" + temp_path("nowhere.jtr") + R"(","target file":")" + dst +
                                R"("})";
    EXPECT_EQ(jt_start_convert_file(missing.c_str(), &Progress::on, &pr), nullptr);
    EXPECT_EQ(jt_start_convert_file("{", &Progress::on, &pr), nullptr);
    EXPECT_EQ(jt_stop_convert_file(nullptr), -5);
}

// ---- sync playback -------------------------------------------------------------------------------

TEST_F(LocalPlayback, ASyncGroupOfFourFilesPlaysThemAllAndEndsItsMembers)
{
    const std::string path = write_record("sync_member.jtr");
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    // One Player per member keeps the four picture lists apart; the group reports its status to a
    // fifth.
    Player players[4];
    std::vector<void*> members;
    for (auto& p : players) {
        auto lp = local_param(p, R"({"file name":")" + path + R"(","sync play":true})");
        members.push_back(jt_start_local_playback(&lp));
        ASSERT_NE(members.back(), nullptr);
    }
    Player group_user;
    sync_playback_param sp{members.data(), 4, &Player::status, &group_user};
    void* group = jt_start_sync_playback(&sp);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(group_user.wait_status("file play end"));
    // Up to 3 pictures may be missing per member, so 37 of 40 are enough, but those that came have
    // to match the start of ffmpeg's list.
    for (auto& p : players)
        p.settle(want.size() - 3);
    for (auto& p : players) {
        std::lock_guard<std::mutex> lock(p.mu);
        ASSERT_GE(p.md5.size(), want.size() - 3);
        // Each member shows the clip's pictures in order (none out of place).
        EXPECT_EQ(p.md5, std::vector<std::string>(want.begin(), want.begin() + long(p.md5.size())));
    }
    const auto v = jtapi_test::parse(group_user.rec.texts("status").front());
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so the JSON must carry it
    // unsigned and not as -1.
    EXPECT_EQ(v["channel"].asUInt(), 4294967295u);
    EXPECT_EQ(jt_set_play_mode(group, R"({"operation type":"2 times slower"})"), 0);
    EXPECT_EQ(jt_set_play_mode(group, R"({"operation type":"3 times slower"})"), -1);
    EXPECT_EQ(jt_seek_by_time(group, "2023-11-14 22:13:20"), 0);
    EXPECT_EQ(jt_stop_playback(members[1]), -5);  // the group's
    EXPECT_EQ(jt_sync_playback_add_session(group, members[1]), -1);  // no device
    EXPECT_EQ(jt_sync_playback_del_session(group, members[1]), -1);
    EXPECT_EQ(jt_sync_playback_add_session(group, nullptr), -1);
    EXPECT_EQ(jt_stop_playback(group), 0);
    // Stopping the group also ends its members: their play handles are gone, and the -5 from a
    // single stop now means a missing task and no longer a member owned by a group.
    for (void* m : members) {
        EXPECT_EQ(jt_get_play_handle(m), nullptr);
        EXPECT_EQ(jt_stop_playback(m), -5);
    }
}

TEST_F(LocalPlayback, ASyncStartWithABadMemberEndsTheOnesBefore)
{
    const std::string path = write_record("sync_bad.jtr");
    Player p;
    auto lp = local_param(p, R"({"file name":")" + path + R"(","sync play":true})");
    void* first = jt_start_local_playback(&lp);
    ASSERT_NE(first, nullptr);
    // The address of an int is a valid pointer but no task, so the entry has to tell its own
    // handles from foreign ones before it uses them.
    int not_a_task = 0;
    void* members[2] = {first, &not_a_task};
    sync_playback_param sp{members, 2, nullptr, nullptr};
    EXPECT_EQ(jt_start_sync_playback(&sp), nullptr);
    EXPECT_EQ(jt_get_play_handle(first), nullptr);  // ended with the group that failed
    // A count of zero is refused as well, so it does not matter that the array still holds a
    // handle that has ended.
    sync_playback_param none{members, 0, nullptr, nullptr};
    EXPECT_EQ(jt_start_sync_playback(&none), nullptr);
    EXPECT_EQ(jt_start_sync_playback(nullptr), nullptr);
}

// ---- local file thumbnails -----------------------------------------------------------------------

namespace {
// Collects copies, so nothing points into the callback's buffer after it returns. A call may bring
// a picture, a text or both, so the two lists need not line up by index.
struct Thumbs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<std::string> texts;
    static void on(const uint8_t* data, uint32_t length, const char* json, void* user)
    {
        auto* t = static_cast<Thumbs*>(user);
        std::lock_guard<std::mutex> lock(t->mu);
        if (data)
            t->pictures.emplace_back(data, data + length);
        if (json)
            t->texts.emplace_back(json);
        t->cv.notify_all();
    }
    // n is the total since the start, not the number of new pictures: the test waits for 1 and
    // then for 2.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 20s, [&] { return pictures.size() >= n; });
    }
};
}  // namespace

TEST_F(LocalPlayback, LocalThumbnailsArePngPicturesOfTheNamedTimes)
{
    const std::string path = write_record("thumbs.jtr");
    Thumbs t;
    const std::string json = R"({"file name":")" + path + R"(","picture type":"png"})";
    void* task = jt_start_local_playback_thumbnails(json.c_str(), &Thumbs::on, &t);
    ASSERT_NE(task, nullptr);
    // Times go in one at a time with a wait in between, so pictures[0] belongs to the first second
    // asked for and pictures[1] to the next.
    EXPECT_EQ(jt_input_local_playback_time(task, 1700000000), 0);
    ASSERT_TRUE(t.wait(1));
    EXPECT_EQ(jt_input_local_playback_time(task, 1700000001), 0);
    ASSERT_TRUE(t.wait(2));
    {
        std::lock_guard<std::mutex> lock(t.mu);
        for (auto& pic : t.pictures) {
            // A PNG opens with an 8-byte signature, so more than 8 bytes must be there. The
            // compare takes the first 4; the hex escape ends at the P, which is no hex digit.
            ASSERT_GT(pic.size(), 8u);
            EXPECT_EQ(std::memcmp(pic.data(), "\x89PNG", 4), 0);
        }
        EXPECT_NE(t.pictures[0], t.pictures[1]);  // one second apart in the clip
        const std::string file = temp_path("thumb.png");
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before identify reads it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(t.pictures[0].data()),
                                                     std::streamsize(t.pictures[0].size()));
        if (!playtest::run("command -v identify").empty()) {
            EXPECT_EQ(playtest::run("identify -format '%w %h' " + file), "350 198");
        }
    }
    EXPECT_EQ(jt_stop_local_playback_thumbnails(task), 0);
    EXPECT_EQ(jt_input_local_playback_time(task, 1700000000), -5);
    EXPECT_EQ(jt_stop_local_playback_thumbnails(task), -5);
    // A missing file and broken JSON both fail at the start, so there is no task to stop
    // afterwards.
    const std::string missing = R"({"file name":")" + temp_path("nowhere.jtr") + R"("})";
    EXPECT_EQ(jt_start_local_playback_thumbnails(missing.c_str(), &Thumbs::on, &t), nullptr);
    EXPECT_EQ(jt_start_local_playback_thumbnails("{", &Thumbs::on, &t), nullptr);
}
}  // namespace player_tasks_test
