// Stopping and destroying an instance from inside the player's own callbacks: every such call
// returns, the stop completes once the callback's task has ended, and a destroyed instance is
// freed then. One case per callback the player makes on its tasks.
#include "player_media.h"

#include "JTPlay.h"
#include "core/PlayInstance.h"
#include "hl/handle_table.h"
#include "talk/DualTalk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace callback_stop_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);

// pump: what keeps the instance's callbacks coming while waiting (may be empty).
bool wait_for(const std::function<bool()>& done, const std::function<void()>& pump = {})
{
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        if (pump)
            pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

enum Action { kStop = 1, kDestroy = 2, kStopThenDestroy = 3 };

// What a callback does once: stop and/or destroy the instance it belongs to.
struct Probe {
    JTPLAY_HANDLE handle = nullptr;
    int action = kStop;
    int (*stop)(JTPLAY_HANDLE) = &JTPlayStopPlay;
    unsigned message = 0;  // the message code that acts
    std::atomic<bool> fired{false};
    std::atomic<bool> returned{false};
    std::atomic<int> stop_rc{-9};
    std::atomic<int> destroy_rc{-9};
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};  // callbacks after the destroy returned (the caller may free its data)
    std::atomic<int> calls{0};  // callbacks of the kind that acts, in all

    void Act()
    {
        ++calls;
        if (fired.exchange(true)) {
            if (destroyed)
                ++late;
            return;
        }
        if (action & kStop)
            stop_rc = stop(handle);
        if (action & kDestroy) {
            destroy_rc = JTPlayDestroyPlayInstance(handle);
            destroyed = true;
        }
        returned = true;
    }
};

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

int g_view = 0;  // a view the null renderer binds to

void register_render_callback(JTPLAY_HANDLE h, Probe* probe)
{
    JTPlayRegisterManyCallbacks(h, playtest::render_block(probe, &on_render).data());
}

// The first group of pictures of the clip, then the end of the stream.
void feed(JTPLAY_HANDLE h)
{
    auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    for (size_t i = 0; i < frames.size() && i < 12; ++i)
        JTPlayInputNetFrame(h, frames[i].head(), int(frames[i].bytes.size()));
    JTPlayInputNetFrame(h, nullptr, 0);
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
    FileFirstFrame,   // message 39, file reader task
    ConvertProgress,  // conversion progress, conversion task
    SyncEnd,          // message 11 of a synchronised player, its time line
    Thumbnail,        // capture callback of a thumbnail instance, its task
    Talk,             // talk callback with an encoded frame, the record task
    TalkBacklog,      // the same with more frames waiting behind it (audio handed in faster than
                      // the record task takes it, as on a loaded machine)
};

struct Case {
    std::string name;
    Callback callback;
    int action;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Creates the instance the probe acts on and starts what makes the callback come.
struct Rig {
    Probe probe;
    JTPLAY_HANDLE member = nullptr;  // a synchronised player's member
    std::string dir = playtest::temp_dir();
    std::function<void()> pump;
    std::weak_ptr<CPlayInstance> instance;  // taken before anything can destroy it

    JTPLAY_HANDLE Create(unsigned kind)
    {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(kind);
        probe.handle = h;
        instance = hl::handle_table<CPlayInstance>::instance().find(h);
        return h;
    }

    JTPLAY_HANDLE Start(Callback cb)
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
                register_render_callback(h, &probe);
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
            break;
        }
        case Callback::FileFirstFrame:
            h = Create(0);
            probe.message = 39;
            JTPlaySetCallbackMessageEx(h, &on_message, &probe);
            JTPlaySetPlayWnd(h, &g_view);
            if (JTPlayOpenPlayFile(h, record_file(dir, "mp4").c_str()) != 0)
                return nullptr;
            JTPlayStartPlay(h);
            break;
        case Callback::ConvertProgress:
            h = Create(0);
            probe.stop = &JTPlayConvertFileStop;
            if (JTPlayConvertFileStart(h, record_file(dir, "jtr").c_str(), (dir + "/target.mp4").c_str(), &probe,
                                       &on_progress) != 0)
                return nullptr;
            break;
        case Callback::SyncEnd:
            h = Create(4);
            probe.message = 11;
            JTPlaySetCallbackMessageEx(h, &on_message, &probe);
            member = JTPlayCreatePlayInstance(1);
            JTPlaySetPlayWnd(member, &g_view);
            JTPlayAddSyncPlayInstance(h, member);
            JTPlayStartPlay(h);
            feed(member);
            break;
        case Callback::Thumbnail: {
            h = Create(7);
            const std::string path = record_file(dir, "jtr");
            JTPlayFileListEntryV1 e;
            std::memset(&e, 0, sizeof e);
            std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
            JTPlayNewOpenPlayFileListExParamV1 param{&e, 1, {}};
            if (JTPlayNewOpenPlayFileListExV1(h, &param) != 0)
                return nullptr;
            JTPlaySetCapturePictureCallback(h, 4, &on_capture, &probe);
            JTPlayStartPlay(h);
            for (uint64_t t : {0ull, 480000ull, 960000ull})
                JTPlaySetCurPlayedTimeEX(h, 1700000000000000ull + t);
            break;
        }
        case Callback::Talk:
        case Callback::TalkBacklog: {
            h = Create(3);
            probe.stop = &JTPlayStopDualTalk;
            JTPlayRegisterSetDualCallback(h, &on_talk, &probe);
            AudioTalkConfig_Ex config{};
            config.sample_rate = 8000;
            config.bits = 16;
            config.codec = 1;
            config.external_source = 1;
            config.talk_mode = 1;
            if (JTPlayStartDualTalk_V1(h, &config) != 0)
                return nullptr;
            // The caller's audio in 20 ms pieces until a frame comes out; or 600 ms at once, ten
            // blocks, so that the record task finds five frames' worth waiting.
            const size_t piece = cb == Callback::Talk ? 320 : 9600;
            pump = [h, piece] {
                const std::vector<uint8_t> silence(piece, 0);
                JTPlaySendDualTalkData(h, silence.data(), int(silence.size()));
            };
            break;
        }
        }
        return h;
    }
};

class StopFromCallback : public ::testing::TestWithParam<Case> {};

TEST_P(StopFromCallback, ReturnsAndTheInstanceEnds)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    JTPlayInitPlayLib(0, 0, nullptr);
    const Case k = GetParam();
    auto rig = std::make_unique<Rig>();
    rig->probe.action = k.action;
    JTPLAY_HANDLE h = rig->Start(k.callback);
    ASSERT_NE(h, nullptr);
    std::weak_ptr<CPlayInstance> instance = rig->instance;

    // What the callbacks did, for a failure's message.
    const auto seen = [&] {
        std::ostringstream o;
        o << " (callbacks " << rig->probe.calls.load() << ", fired " << rig->probe.fired.load() << ", returned "
          << rig->probe.returned.load() << ", stop " << rig->probe.stop_rc.load() << ", destroy "
          << rig->probe.destroy_rc.load() << ", late " << rig->probe.late.load() << ")";
        return o.str();
    };
    ASSERT_TRUE(wait_for([&] { return rig->probe.returned.load(); }, rig->pump))
        << "the callback's stop or destroy never returned" << seen();
    if (k.action & kStop) {
        EXPECT_EQ(rig->probe.stop_rc.load(), 0);
    }
    if (k.action & kDestroy) {
        EXPECT_EQ(rig->probe.destroy_rc.load(), 0);
        EXPECT_EQ(JTPlayStopPlay(h), -1) << "the handle stays valid after its destroy";
    } else {
        // The stop finished on the task's thread: a stop and destroy from here return too.
        EXPECT_EQ(rig->probe.stop(h), 0);
        EXPECT_EQ(JTPlayDestroyPlayInstance(h), 0);
    }
    EXPECT_TRUE(wait_for([&] { return instance.expired(); })) << "the instance was never freed" << seen();
    EXPECT_EQ(rig->probe.late.load(), 0) << "a callback came after the destroy had returned" << seen();
    if (rig->member != nullptr) {
        EXPECT_EQ(JTPlayDestroyPlayInstance(rig->member), 0);
    }
}

std::vector<Case> cases()
{
    const std::pair<const char*, Callback> callbacks[] = {
        {"EndOfStream", Callback::EndOfStream}, {"FirstPicture", Callback::FirstPicture},
        {"Render", Callback::Render},           {"Picture", Callback::Picture},
        {"Capture", Callback::Capture},         {"FileFirstFrame", Callback::FileFirstFrame},
        {"ConvertProgress", Callback::ConvertProgress}, {"SyncEnd", Callback::SyncEnd},
        {"Thumbnail", Callback::Thumbnail},     {"Talk", Callback::Talk},
        {"TalkBacklog", Callback::TalkBacklog}};
    const std::pair<const char*, int> actions[] = {
        {"Stop", kStop}, {"Destroy", kDestroy}, {"StopThenDestroy", kStopThenDestroy}};
    std::vector<Case> out;
    for (const auto& [name, cb] : callbacks)
        for (const auto& [suffix, action] : actions)
            out.push_back({std::string(name) + suffix, cb, action});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, StopFromCallback, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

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

}  // namespace
}  // namespace callback_stop_test
