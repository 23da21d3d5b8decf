// Ending an object of the player from inside its own callbacks, alone and while another thread
// ends it at the same moment (and a third keeps calling in): every such call returns, no callback
// starts once an ending call has returned, and a destroyed object is freed once its last call
// has left. One case per callback the player makes x each ending call.
#include "ending_table.h"
#include "player_media.h"

#include "JTPlay.h"
#include "core/PlayClock.h"
#include "platform/AudioOutput.h"
#include "talk/DualTalk.h"
#include "timer/SysMMTimerMngr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace callback_stop_test {

namespace {

using ending_table::Probe;
using ending_table::wait_for;

void on_message(unsigned code, void* user)
{
    auto* p = static_cast<Probe*>(user);
    if (code == p->message)
        p->Act();
}
int on_render(__JT_PICTURE_S__* pic, void* user)
{
    static_cast<Probe*>(user)->Act();
    JTPlayFreeFrame(pic);
    return 1;
}
void on_picture(const _PictureCallbackInfo_*, void* user) { static_cast<Probe*>(user)->Act(); }
void on_capture(const uint8_t*, int, uint64_t, void* user) { static_cast<Probe*>(user)->Act(); }
int on_progress(int, void* user)
{
    static_cast<Probe*>(user)->Act();
    return 0;
}
int on_talk(int, const uint8_t*, void* user)
{
    static_cast<Probe*>(user)->Act();
    return 0;
}
void on_level(int, int, void* user) { static_cast<Probe*>(user)->Act(); }
int on_decode(__JT_FRAME_S__*, __JT_PICTURE_S__*, void* user)
{
    static_cast<Probe*>(user)->Act();
    return -1;  // no picture: the callback is what is tested
}
int on_audio_decode(__JT_FRAME_S__*, __JT_FRAME_S__*, void* user)
{
    static_cast<Probe*>(user)->Act();
    return -1;
}
int on_decoded_audio(__JT_FRAME_S__*, void* user)
{
    static_cast<Probe*>(user)->Act();
    return 0;
}

// A timer entry that fires every 2 ms until its probe has acted, adding itself again each time
// (before acting: the probe may be freed once the act is done).
int on_timer(void* user)
{
    auto* p = static_cast<Probe*>(user);
    if (!p->fired)
        if (auto m = jtplay::CSysMMTimerMngr::Existing())
            m->AddTimer(jtplay::play_now_ms() + 2, &on_timer, user);
    if (p->armed)
        p->Act();
    return 0;
}

int g_view = 0;  // a view the null renderer binds to

// A sound device that takes its time with each block, as a blocking ALSA write does: a thread
// that plays audio stays inside the flat API call that handed it in.
struct SlowAudioOutput : jtplay::NullAudioOutput {
    int Write(const uint8_t* pcm, size_t n) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return NullAudioOutput::Write(pcm, n);
    }
};

// A callback block (RegisterManyCallbacks) with the user pointer and the given slots.
std::vector<uint8_t> callback_block(void* user, std::initializer_list<std::pair<size_t, void*>> slots)
{
    std::vector<uint8_t> block(2024, 0);
    std::memcpy(block.data(), &user, sizeof user);
    for (const auto& [index, fn] : slots)
        std::memcpy(block.data() + index * sizeof(void*), &fn, sizeof fn);
    return block;
}
template <typename F>
void* fn_ptr(F* f)
{
    return reinterpret_cast<void*>(f);
}

// The first group of pictures of the clip, then the end of the stream.
void feed(JTPLAY_HANDLE h)
{
    auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    for (size_t i = 0; i < frames.size() && i < 12; ++i)
        JTPlayInputNetFrame(h, frames[i].head(), int(frames[i].bytes.size()));
    JTPlayInputNetFrame(h, nullptr, 0);
}

// A-law audio as the devices send it: 320-byte frames of two 160-byte packs.
playtest::Frame audio_frame(uint32_t no)
{
    auto f = playtest::make_frame('A', 1, no, 1700000000000000ull + uint64_t(no) * 40000,
                                  std::vector<uint8_t>(320, 0xD5));
    f.head()->AudioHead.sample_rate = 8000;
    f.head()->AudioHead.channels = 1;
    f.head()->AudioHead.bits = 16;
    f.head()->AudioHead.PackLen = 160;
    return f;
}

std::string record_file(const std::string& dir, const std::string& ext)
{
    auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    const std::string path = dir + "/source." + ext;
    void* w = JTPlayCreateRecordFile(path.c_str());
    for (auto& f : frames)
        JTPlayInputRecordFile(w, f.head(), int(f.bytes.size()));
    JTPlayDestroyRecordFile(w);
    return path;
}

enum class Callback {
    EndOfStream,      // message 11, decode task
    FirstPicture,     // message 40, render task
    Render,           // render callback of the callback block, render task
    Picture,          // picture callback, render task
    Capture,          // capture callback, decode task
    Decode,           // external decode callback of the callback block, decode task
    AudioDecode,      // external audio decode callback, decode task
    DecodedAudio,     // decoded-audio callback, decode task
    FileFirstFrame,   // message 39, file reader task
    ConvertProgress,  // conversion progress, conversion task
    SyncEnd,          // message 11 of a synchronised player, its time line
    Thumbnail,        // capture callback of a thumbnail instance, its task
    Talk,             // talk callback with an encoded frame, the record task
    TalkBacklog,      // the same with more frames waiting behind it (audio handed in faster than
                      // the record task takes it, as on a loaded machine)
    TalkLevel,        // level callback of the talk, the record task
    TalkAudio,        // audio decode callback of the talk's device audio, the caller's thread
    Timer,            // an entry of the timer manager, its loop
};

// Creates the object the probe acts on and starts what makes the callback come.
struct Rig : ending_table::Bed {
    using Bed::Bed;
    JTPLAY_HANDLE member = nullptr;  // a synchronised player's member
    std::string dir = playtest::temp_dir();

    JTPLAY_HANDLE Create(unsigned kind)
    {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(kind);
        Bind(h);
        return h;
    }

    JTPLAY_HANDLE CreateTalk(Callback cb)
    {
        JTPLAY_HANDLE h = Create(3);
        probe.ends.stop = [h] { return JTPlayStopDualTalk(h); };
        const auto frame = std::make_shared<playtest::Frame>(audio_frame(1));
        hold = [h, frame] { JTPlayInputNetFrame(h, frame->head(), int(frame->bytes.size())); };
        if (cb == Callback::Talk || cb == Callback::TalkBacklog)
            JTPlayRegisterSetDualCallback(h, &on_talk, &probe);
        else if (cb == Callback::TalkLevel)
            JTPlayRegisterSetAudioDbCallback(h, &on_level, &probe);
        else
            JTPlayRegisterManyCallbacks(h, callback_block(&probe, {{3, fn_ptr(&on_audio_decode)}}).data());
        AudioTalkConfig_Ex config{};
        config.sample_rate = 8000;
        config.bits = 16;
        config.codec = 1;
        config.external_source = 1;
        config.talk_mode = 1;
        if (JTPlayStartDualTalk_V1(h, &config) != 0)
            return nullptr;
        if (cb == Callback::TalkAudio) {
            pump = hold;
            return h;
        }
        // The caller's audio in 20 ms pieces until a frame comes out; or 600 ms at once, ten
        // blocks, so that the record task finds five frames' worth waiting.
        const size_t piece = cb == Callback::TalkBacklog ? 9600 : 320;
        pump = [h, piece] {
            const std::vector<uint8_t> silence(piece, 0);
            JTPlaySendDualTalkData(h, silence.data(), int(silence.size()));
        };
        return h;
    }

    bool StartTimer()
    {
        probe.armed = false;
        auto m = jtplay::CSysMMTimerMngr::Instance();
        object = m;
        probe.ends.stop = [this] {
            if (auto t = jtplay::CSysMMTimerMngr::Existing())
                t->CancelTimers(&probe);
            return 0;
        };
        probe.ends.destroy = [] {
            jtplay::CSysMMTimerMngr::Destroy();
            return 0;
        };
        probe.ends.gone = [] { return jtplay::CSysMMTimerMngr::Existing() == nullptr; };
        const bool added = m->AddTimer(jtplay::play_now_ms() + 2, &on_timer, &probe) == 0;
        m.reset();
        probe.armed = true;
        return added;
    }

    // False when the object could not be set up.
    bool Start(Callback cb)
    {
        JTPLAY_HANDLE h = nullptr;
        switch (cb) {
        case Callback::EndOfStream:
        case Callback::FirstPicture:
        case Callback::Render:
        case Callback::Picture:
        case Callback::Capture: {
            h = Create(1);
            if (cb == Callback::EndOfStream || cb == Callback::FirstPicture) {
                probe.message = cb == Callback::EndOfStream ? 11 : 40;
                JTPlaySetCallbackMessageEx(h, &on_message, &probe);
                JTPlaySetPlayWnd(h, &g_view);
            } else if (cb == Callback::Render) {
                JTPlayRegisterManyCallbacks(h, playtest::render_block(&probe, &on_render).data());
                JTPlaySetPlayWnd(h, &g_view);
            } else if (cb == Callback::Picture) {
                PictureCallbackParam param{&on_picture, &probe, nullptr, 0};
                JTPlayRegisterPictureCallback(h, &param);
            } else {
                JTPlaySetCapturePictureCallback(h, 4, &on_capture, &probe);
                JTPlaySetPlayWnd(h, &g_view);
            }
            JTPlayStartPlay(h);
            feed(h);
            return true;
        }
        case Callback::Decode:
            h = Create(6);
            JTPlayRegisterManyCallbacks(h, callback_block(&probe, {{1, fn_ptr(&on_decode)}}).data());
            JTPlayStartPlay(h);
            feed(h);
            return true;
        case Callback::AudioDecode:
        case Callback::DecodedAudio: {
            h = Create(6);
            if (cb == Callback::AudioDecode)
                JTPlayRegisterManyCallbacks(h, callback_block(&probe, {{3, fn_ptr(&on_audio_decode)}}).data());
            else
                JTPlayRegisterManyCallbacks(h, callback_block(&probe, {{4, fn_ptr(&on_decoded_audio)}}).data());
            JTPlayStartPlay(h);
            JTPlayOpenSound(h);
            auto no = std::make_shared<uint32_t>(0);
            pump = [h, no] {
                auto f = audio_frame(++*no);
                JTPlayInputNetFrame(h, f.head(), int(f.bytes.size()));
            };
            return true;
        }
        case Callback::FileFirstFrame:
            h = Create(0);
            probe.message = 39;
            JTPlaySetCallbackMessageEx(h, &on_message, &probe);
            JTPlaySetPlayWnd(h, &g_view);
            if (JTPlayOpenPlayFile(h, record_file(dir, "mp4").c_str()) != 0)
                return false;
            JTPlayStartPlay(h);
            return true;
        case Callback::ConvertProgress:
            h = Create(0);
            probe.ends.stop = [h] { return JTPlayConvertFileStop(h); };
            return JTPlayConvertFileStart(h, record_file(dir, "jtr").c_str(), (dir + "/target.mp4").c_str(), &probe,
                                          &on_progress) == 0;
        case Callback::SyncEnd:
            h = Create(4);
            probe.message = 11;
            JTPlaySetCallbackMessageEx(h, &on_message, &probe);
            member = JTPlayCreatePlayInstance(1);
            JTPlaySetPlayWnd(member, &g_view);
            JTPlayAddSyncPlayInstance(h, member);
            JTPlayStartPlay(h);
            feed(member);
            return true;
        case Callback::Thumbnail: {
            h = Create(7);
            const std::string path = record_file(dir, "jtr");
            JTPlayFileListEntryV1 e;
            std::memset(&e, 0, sizeof e);
            std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
            JTPlayNewOpenPlayFileListExParamV1 param{&e, 1, {}};
            if (JTPlayNewOpenPlayFileListExV1(h, &param) != 0)
                return false;
            JTPlaySetCapturePictureCallback(h, 4, &on_capture, &probe);
            JTPlayStartPlay(h);
            for (uint64_t t : {0ull, 480000ull, 960000ull})
                JTPlaySetCurPlayedTimeEX(h, 1700000000000000ull + t);
            return true;
        }
        case Callback::Talk:
        case Callback::TalkBacklog:
        case Callback::TalkLevel:
        case Callback::TalkAudio:
            return CreateTalk(cb) != nullptr;
        case Callback::Timer:
            return StartTimer();
        }
        return false;
    }
};

class StopFromCallback : public ::testing::TestWithParam<ending_table::Case> {
protected:
    void SetUp() override
    {
        if (playtest::clip("h264_bf").path.empty())
            GTEST_SKIP();
        jtplay::AudioOutputs::Install([] { return std::make_unique<SlowAudioOutput>(); });
        JTPlayInitPlayLib(0, 0, nullptr);
    }
    void TearDown() override { jtplay::AudioOutputs::Install(nullptr); }
};

TEST_P(StopFromCallback, ReturnsAndTheInstanceEnds)
{
    const ending_table::Case k = GetParam();
    auto rig = std::make_unique<Rig>(k);
    ASSERT_TRUE(rig->Start(Callback(k.callback)));
    ending_table::RunCase(*rig, k);
    if (rig->member != nullptr) {
        EXPECT_EQ(JTPlayDestroyPlayInstance(rig->member), 0);
    }
}

std::vector<ending_table::Case> cases()
{
    const std::pair<const char*, Callback> callbacks[] = {
        {"EndOfStream", Callback::EndOfStream},
        {"FirstPicture", Callback::FirstPicture},
        {"Render", Callback::Render},
        {"Picture", Callback::Picture},
        {"Capture", Callback::Capture},
        {"Decode", Callback::Decode},
        {"AudioDecode", Callback::AudioDecode},
        {"DecodedAudio", Callback::DecodedAudio},
        {"FileFirstFrame", Callback::FileFirstFrame},
        {"ConvertProgress", Callback::ConvertProgress},
        {"SyncEnd", Callback::SyncEnd},
        {"Thumbnail", Callback::Thumbnail},
        {"Talk", Callback::Talk},
        {"TalkBacklog", Callback::TalkBacklog},
        {"TalkLevel", Callback::TalkLevel},
        {"TalkAudio", Callback::TalkAudio},
        {"Timer", Callback::Timer}};
    std::vector<std::pair<const char*, int>> named;
    for (const auto& [name, cb] : callbacks)
        named.emplace_back(name, int(cb));
    return ending_table::Cases(named);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, StopFromCallback, ::testing::ValuesIn(cases()), &ending_table::CaseName);

// The ordinary pattern at the end of a stream: stop, then start again from the same callback; the
// restarted instance plays what comes next.
struct Restart {
    JTPLAY_HANDLE handle = nullptr;
    std::atomic<bool> restarted{false};
    std::atomic<int> pictures{0};
};

void restart_on_end(unsigned code, void* user)
{
    auto* r = static_cast<Restart*>(user);
    if (code != 11 || r->restarted.load())
        return;
    JTPlayStopPlay(r->handle);
    JTPlayStartPlay(r->handle);
    r->restarted = true;
}

int count_picture(__JT_PICTURE_S__* pic, void* user)
{
    ++static_cast<Restart*>(user)->pictures;
    JTPlayFreeFrame(pic);
    return 1;
}

TEST(StopFromCallback, StopThenStartAtTheEndPlaysTheNextStream)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    Restart r;
    r.handle = JTPlayCreatePlayInstance(1);
    JTPlayRegisterManyCallbacks(r.handle, playtest::render_block(&r, &count_picture).data());
    JTPlaySetCallbackMessageEx(r.handle, &restart_on_end, &r);
    JTPlaySetPlayWnd(r.handle, &g_view);
    JTPlayStartPlay(r.handle);
    feed(r.handle);
    ASSERT_TRUE(wait_for([&] { return r.restarted.load(); }));
    const int before = r.pictures.load();
    feed(r.handle);
    EXPECT_TRUE(wait_for([&] { return r.pictures.load() >= before + 12; }))
        << "after the restart " << r.pictures.load() - before << " of 12 pictures";
    EXPECT_EQ(JTPlayDestroyPlayInstance(r.handle), 0);
}

// The render and picture callbacks run without the lock of the pictures: from the callback, a
// capture of the picture on show, a control frame (whose handling reads the time of the picture
// on show) and a new default picture return.
enum class CallIn { Capture, ControlFrame, DefaultPicture };

struct CallInProbe {
    JTPLAY_HANDLE handle = nullptr;
    CallIn call = CallIn::Capture;
    std::string path;
    std::atomic<bool> fired{false};
    std::atomic<bool> returned{false};
    std::atomic<int> rc{-9};

    void Act()
    {
        if (fired.exchange(true))
            return;
        switch (call) {
        case CallIn::Capture:
            rc = JTPlayCapturePicture(handle, path.c_str());
            break;
        case CallIn::ControlFrame: {
            auto control = playtest::make_frame('I', 2, 0, 0, {});
            rc = JTPlayInputNetFrame(handle, control.head(), 0);
            break;
        }
        case CallIn::DefaultPicture: {
            PictureCallbackParam param{nullptr, nullptr, nullptr, 0};
            rc = JTPlayRegisterPictureCallback(handle, &param);
            break;
        }
        }
        returned = true;
    }
};

int call_in_render(__JT_PICTURE_S__* pic, void* user)
{
    static_cast<CallInProbe*>(user)->Act();
    JTPlayFreeFrame(pic);
    return 1;
}
void call_in_picture(const _PictureCallbackInfo_*, void* user) { static_cast<CallInProbe*>(user)->Act(); }

class CallFromShowCallback : public ::testing::TestWithParam<std::tuple<bool, CallIn>> {};

TEST_P(CallFromShowCallback, Returns)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    const auto [render, call] = GetParam();
    CallInProbe probe;
    probe.call = call;
    probe.path = playtest::temp_dir() + "/shot.bmp";
    probe.handle = JTPlayCreatePlayInstance(1);
    if (render) {
        JTPlayRegisterManyCallbacks(probe.handle, playtest::render_block(&probe, &call_in_render).data());
        JTPlaySetPlayWnd(probe.handle, &g_view);
    } else {
        PictureCallbackParam param{&call_in_picture, &probe, nullptr, 0};
        JTPlayRegisterPictureCallback(probe.handle, &param);
    }
    JTPlayStartPlay(probe.handle);
    feed(probe.handle);
    EXPECT_TRUE(wait_for([&] { return probe.returned.load(); })) << "the call from the callback never returned";
    EXPECT_EQ(probe.rc.load(), 0);
    if (call == CallIn::Capture) {
        EXPECT_EQ(playtest::run("test -s '" + probe.path + "' && echo yes"), "yes\n");
    }
    EXPECT_EQ(JTPlayDestroyPlayInstance(probe.handle), 0);
}

std::string call_in_name(const ::testing::TestParamInfo<std::tuple<bool, CallIn>>& info)
{
    const char* const calls[] = {"Capture", "ControlFrame", "DefaultPicture"};
    return std::string(std::get<0>(info.param) ? "Render" : "Picture") + calls[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Calls, CallFromShowCallback,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(CallIn::Capture, CallIn::ControlFrame,
                                                              CallIn::DefaultPicture)),
                         &call_in_name);

// A callback that stops its object and starts it again: the start either says it failed, or the
// object goes on calling back, from one task (a second one beside the first would race it).
struct Restarter {
    std::function<int()> stop;
    std::function<int()> start;
    unsigned message = 0;  // the message code that counts (message callbacks)
    std::atomic<int> after{0};  // callbacks after the restart
    std::atomic<int> start_rc{-9};
    std::atomic<bool> restarted{false};

    void OnCallback()
    {
        if (restarted.load()) {
            ++after;
            return;
        }
        stop();
        start_rc = start();
        restarted = true;
    }
};

int restart_talk(int, const uint8_t*, void* user)
{
    static_cast<Restarter*>(user)->OnCallback();
    return 0;
}
void restart_capture(const uint8_t*, int, uint64_t, void* user) { static_cast<Restarter*>(user)->OnCallback(); }
void restart_message(unsigned code, void* user)
{
    auto* r = static_cast<Restarter*>(user);
    if (code == r->message)
        r->OnCallback();
}

enum class Restartable { Talk, Thumbnail, Sync };

class RestartFromCallback : public ::testing::TestWithParam<std::pair<const char*, Restartable>> {};

TEST_P(RestartFromCallback, RunsOrSaysItDidNot)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    Restarter r;
    std::vector<JTPLAY_HANDLE> handles;
    std::function<void()> pump;  // what makes the callbacks come, before and after the restart
    AudioTalkConfig_Ex config{};
    const std::string dir = playtest::temp_dir();
    switch (GetParam().second) {
    case Restartable::Talk: {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(3);
        handles.push_back(h);
        config.sample_rate = 8000;
        config.bits = 16;
        config.codec = 1;
        config.external_source = 1;
        r.stop = [h] { return JTPlayStopDualTalk(h); };
        r.start = [h, &config] { return JTPlayStartDualTalk_V1(h, &config); };
        JTPlayRegisterSetDualCallback(h, &restart_talk, &r);
        ASSERT_EQ(JTPlayStartDualTalk_V1(h, &config), 0);
        pump = [h] {
            const std::vector<uint8_t> piece(320, 0);
            JTPlaySendDualTalkData(h, piece.data(), int(piece.size()));
        };
        break;
    }
    case Restartable::Thumbnail: {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(7);
        handles.push_back(h);
        const std::string path = record_file(dir, "jtr");
        JTPlayFileListEntryV1 e;
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
        JTPlayNewOpenPlayFileListExParamV1 param{&e, 1, {}};
        ASSERT_EQ(JTPlayNewOpenPlayFileListExV1(h, &param), 0);
        r.stop = [h] { return JTPlayStopPlay(h); };
        r.start = [h] { return JTPlayStartPlay(h); };
        JTPlaySetCapturePictureCallback(h, 4, &restart_capture, &r);
        ASSERT_EQ(JTPlayStartPlay(h), 0);
        auto n = std::make_shared<uint64_t>(0);
        pump = [h, n] { JTPlaySetCurPlayedTimeEX(h, 1700000000000000ull + (++*n % 3) * 480000); };
        break;
    }
    case Restartable::Sync: {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(4);
        JTPLAY_HANDLE member = JTPlayCreatePlayInstance(1);
        handles = {h, member};
        r.message = 11;
        r.stop = [h] { return JTPlayStopPlay(h); };
        r.start = [h] { return JTPlayStartPlay(h); };
        JTPlaySetCallbackMessageEx(h, &restart_message, &r);
        JTPlaySetPlayWnd(member, &g_view);
        JTPlayAddSyncPlayInstance(h, member);
        ASSERT_EQ(JTPlayStartPlay(h), 0);
        // The member's stream, and once more after the restart, each ending the group's play.
        auto fed = std::make_shared<int>(0);
        pump = [member, fed, &r] {
            if (*fed == 0 || (*fed == 1 && r.restarted.load())) {
                ++*fed;
                feed(member);
            }
        };
        break;
    }
    }
    ASSERT_TRUE(wait_for([&] { return r.restarted.load(); }, pump)) << "the callback never came";
    if (r.start_rc.load() == 0) {
        EXPECT_TRUE(wait_for([&] { return r.after.load() >= 3 || (r.message != 0 && r.after.load() >= 1); }, pump))
            << "the restart answered 0, yet no callback came after it";
    } else {
        EXPECT_EQ(r.stop(), 0);
    }
    for (JTPLAY_HANDLE h : handles)
        EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Objects, RestartFromCallback,
                         ::testing::Values(std::make_pair("Talk", Restartable::Talk),
                                           std::make_pair("Thumbnail", Restartable::Thumbnail),
                                           std::make_pair("Sync", Restartable::Sync)),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace callback_stop_test
