// Synchronised play on virtual time: members with equal frame times render together, mode 4
// doubles the step, members join and leave while the group plays, and the last one leaving does
// not stop the group from ending cleanly, and a stop from the group's own end message leaves no
// timer behind.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "stream/NetFilePlay.h"
#include "sync/SyncPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace sync_test {

namespace {

struct Log {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> shown;  // frame time, virtual ms
    std::vector<unsigned> messages;
};

int on_render(__JT_PICTURE_S__* pic, void* user)
{
    auto* l = static_cast<Log*>(user);
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        // The black and repeated pictures carry no new frame time worth logging.
        if (pic->dec.flags[jtplay::kPicFlagPlaceholder] == 0)
            l->shown.emplace_back(pic->head.time, jtplay::play_now_ms());
    }
    JTPlayFreeFrame(pic);
    return 1;
}

void on_message(unsigned code, void* user)
{
    auto* l = static_cast<Log*>(user);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->messages.push_back(code);
}

struct Member {
    Log log;
    std::shared_ptr<CNetFilePlay> play = std::make_shared<CNetFilePlay>();
    int view = 0;
    std::vector<uint8_t> block = std::vector<uint8_t>(2024, 0);
    Member()
    {
        void* user = &log;
        auto cb = &on_render;
        std::memcpy(block.data(), &user, 8);
        std::memcpy(block.data() + 16, &cb, 8);
        play->RegisterManyCallbacks(block.data());
        play->SetCallbackMessageEx(&on_message, &log);
        play->SetPlayWnd(&view);
    }
    void feed(uint64_t start_us, size_t count = 0)
    {
        auto frames = playtest::cut_frames(playtest::clip("h264_bf"), start_us);
        if (count != 0 && count < frames.size())
            frames.resize(count);
        for (auto& f : frames)
            play->InputNetFrame(f.head(), int(f.bytes.size()));
    }
    size_t shown()
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.shown.size();
    }
};

// Settles every member and the time line, then moves the clock to the next timer.
bool drive(playtest::VirtualTime& vt, CSyncPlay& g, std::vector<Member*> members, const std::function<bool()>& done,
           uint64_t limit_ms = 120000)
{
    const uint64_t stop = vt.now() + limit_ms;
    for (;;) {
        int quiet = 0;
        for (int i = 0; i < 40000 && quiet < 3; ++i) {
            bool all = g.IsWaiting();
            for (auto* m : members)
                all = all && m->play->IsSettled();
            quiet = all ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (done())
            return true;
        if (vt.now() > stop || !vt.step_to_next_timer())
            return done();
    }
}

const uint64_t kStart = 1700000000000000ull;

TEST(SyncPlay, EqualTimesRenderTogetherAndModeFourStepsEighty)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Member a, b;
    CSyncPlay g;
    EXPECT_EQ(g.StartPlay(), -1);  // no member
    ASSERT_EQ(g.AddMember(a.play), 0);
    ASSERT_EQ(g.AddMember(b.play), 0);
    EXPECT_EQ(g.AddMember(a.play), 0);  // already in
    g.SetPlayMode(4, 0);                // before start: no effect
    EXPECT_EQ(g.GetPlayMode(), 1);
    ASSERT_EQ(g.StartPlay(), 0);
    a.feed(kStart);
    b.feed(kStart);
    ASSERT_TRUE(drive(vt, g, {&a, &b}, [&] { return a.shown() >= 10 && b.shown() >= 10; }));
    g.SetPlayMode(4, 0);
    const size_t before = a.shown();
    ASSERT_TRUE(drive(vt, g, {&a, &b}, [&] { return a.shown() >= before + 10; }));
    g.StopPlay();
    std::map<uint64_t, uint64_t> at_a, at_b;
    for (auto& [t, ms] : a.log.shown)
        at_a[t] = ms;
    for (auto& [t, ms] : b.log.shown)
        at_b[t] = ms;
    size_t together = 0;
    for (auto& [t, ms] : at_a)
        if (at_b.count(t)) {
            EXPECT_EQ(at_b[t], ms) << t;
            ++together;
        }
    EXPECT_GE(together, 10u);
    // Normal speed 40 ms per frame, then 80 ms in mode 4 (after the picture that meets the change).
    for (size_t i = 2; i + 1 < before; ++i)
        EXPECT_EQ(a.log.shown[i + 1].second - a.log.shown[i].second, 40u) << i;
    for (size_t i = before + 1; i + 1 < a.log.shown.size(); ++i)
        EXPECT_EQ(a.log.shown[i + 1].second - a.log.shown[i].second, 80u) << i << " frame times " << a.log.shown[i].first << " " << a.log.shown[i + 1].first << " of " << a.log.shown.size();
}

TEST(SyncPlay, MembersJoinAndLeaveWhilePlaying)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Member a, b, c;
    Log group;
    CSyncPlay g;
    g.SetCallbackMessageEx(&on_message, &group);
    g.AddMember(a.play);
    g.AddMember(b.play);
    ASSERT_EQ(g.StartPlay(), 0);
    a.feed(kStart);
    b.feed(kStart);
    ASSERT_TRUE(drive(vt, g, {&a, &b}, [&] { return a.shown() >= 5; }));
    // b leaves: its stream ends and it hears 33; c joins and plays from the time line on.
    EXPECT_EQ(g.DelMember(b.play), 0);
    EXPECT_EQ(g.AddMember(c.play), 0);
    c.feed(kStart);
    ASSERT_TRUE(drive(vt, g, {&a, &b, &c}, [&] {
        std::lock_guard<std::mutex> lock(b.log.mutex);
        return c.shown() >= 3 && std::count(b.log.messages.begin(), b.log.messages.end(), 33u) == 1;
    }));
    // Everyone leaves while playing: the group idles, then stops cleanly.
    g.DelMember(a.play);
    g.DelMember(c.play);
    drive(vt, g, {&a, &c}, [] { return false; }, 400);
    EXPECT_EQ(g.StopPlay(), 0);
    EXPECT_EQ(g.GetCurPlayedTime(), 0u);
}

// Starts g with a as its one member, fed twelve pictures and the end of its stream.
template <typename Callback>
bool start_with_one_ending_stream(CSyncPlay& g, Member& a, Callback cb, void* user)
{
    g.SetCallbackMessageEx(cb, user);
    g.AddMember(a.play);
    if (g.StartPlay() != 0)
        return false;
    a.feed(kStart, 12);
    a.play->InputNetFrame(nullptr, 0);
    return true;
}

TEST(SyncPlay, AllStreamsEndedReportsElevenOnce)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Member a;
    Log group;
    CSyncPlay g;
    ASSERT_TRUE(start_with_one_ending_stream(g, a, &on_message, &group));
    drive(vt, g, {&a}, [] { return false; }, 3000);
    g.StopPlay();
    std::lock_guard<std::mutex> lock(group.mutex);
    EXPECT_EQ(std::count(group.messages.begin(), group.messages.end(), 11u), 1);
    EXPECT_EQ(a.shown(), 12u);
}

struct StopOnEnd {
    CSyncPlay* group = nullptr;
    std::atomic<bool> stopped{false};
};

void stop_on_end(unsigned code, void* user)
{
    auto* s = static_cast<StopOnEnd*>(user);
    if (code != 11 || s->stopped.load())
        return;
    s->group->StopPlay();
    s->stopped = true;
}

// The time line sleeps once more after a stop from its own callback: the wake timer of that sleep
// is gone when the stop is complete, or it fires on the group after its destroy.
TEST(SyncPlay, StopFromTheEndMessageLeavesNoTimer)
{
    if (playtest::clip("h264_bf").path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    Member a;
    CSyncPlay g;
    StopOnEnd s;
    s.group = &g;
    ASSERT_TRUE(start_with_one_ending_stream(g, a, &stop_on_end, &s));
    // Not drive(): the clock must stand still once the stop has come.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s.stopped.load() && std::chrono::steady_clock::now() < end) {
        if (g.IsWaiting() && a.play->IsSettled() && !s.stopped.load())
            vt.step_to_next_timer();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(s.stopped.load()) << "no end message";
    EXPECT_EQ(g.StopPlay(), 0);  // returns once the stop from the callback is complete
    EXPECT_EQ(jtplay::CSysMMTimerMngr::Existing()->Pending(), 0u);
}

}  // namespace
}  // namespace sync_test
