// Pacing on virtual time: the pure pacer by table, and render times of whole clips through a
// net-file instance in the play modes.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "stream/DecodePlay.h"
#include "stream/NetFilePlay.h"
#include "stream/RenderPacer.h"
#include "timer/SysMMTimerMngr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

using jtplay::PaceAction;
using jtplay::PaceInput;
using jtplay::RenderPacer;

constexpr uint64_t kNow = 1700000000000000ull;  // microseconds

struct PaceCase {
    const char* name;
    int kind;
    int mode;
    uint64_t pts1, pts2;
    bool key1, key2;
    bool reverse;
    bool catch_up;
    PaceAction action;
    uint64_t at_ms;  // for timers, relative to now
};

// The first picture shown at kNow in a kind and mode: it shows at once.
PaceInput first_shown(RenderPacer& pacer, int kind, int mode, uint64_t pts, bool key = false, bool reverse = false)
{
    // The pacer is told the mode beforehand, so the first picture does not count as a mode change,
    // which would restart the pace and spoil the interval under test.
    pacer.SetPrevMode(mode);
    PaceInput in;
    in.now_us = kNow;
    in.kind = kind;
    in.mode = mode;
    in.reverse = reverse;
    in.pts = pts;
    in.key = key;
    EXPECT_EQ(pacer.Next(in).action, PaceAction::RenderNow);
    return in;
}

class Pacing : public ::testing::TestWithParam<PaceCase> {};

// The clock stands still between the two calls, so the due time minus now is exactly the interval
// the pacer worked out.
TEST_P(Pacing, SecondPictureIsDueAfterItsInterval)
{
    const PaceCase k = GetParam();
    RenderPacer pacer;
    PaceInput in = first_shown(pacer, k.kind, k.mode, k.pts1, k.key1, k.reverse);
    in.pts = k.pts2;
    in.key = k.key2;
    in.cushion_catch_up = k.catch_up;
    const auto r = pacer.Next(in);
    EXPECT_EQ(r.action, k.action) << k.name;
    if (k.action == PaceAction::TimerAt || k.action == PaceAction::RecheckAt) {
        EXPECT_EQ(r.at_ms, kNow / 1000 + k.at_ms) << k.name;
    }
}

// The pts gap is scaled by the mode: 160 ms at a sixteenth gives 10, 20 ms doubled gives 40, and
// live catch-up takes 19/20 of 40, which is 38. A gap that is zero, negative in forward play or
// over 1.2 s is replaced by 40 ms. Between two key frames in a fast mode a long gap is kept
// instead: the replacement would have given a timer at 20 ms, but the picture is far off and gets
// a re-check.
INSTANTIATE_TEST_SUITE_P(
    Table, Pacing,
    ::testing::Values(PaceCase{"normal speed 40 ms", 1, 1, 1000000, 1040000, true, false, false, false, PaceAction::TimerAt, 40},
                      PaceCase{"mode 16 halves", 1, 16, 1000000, 1040000, true, false, false, false, PaceAction::TimerAt, 20},
                      PaceCase{"mode 19 sixteenth", 1, 19, 1000000, 1160000, true, false, false, false, PaceAction::TimerAt, 10},
                      PaceCase{"mode 4 doubles", 1, 4, 1000000, 1020000, true, false, false, false, PaceAction::TimerAt, 40},
                      // 640 ms away: re-checked every 40 ms until close.
                      PaceCase{"mode 7 sixteen times", 1, 7, 1000000, 1040000, true, false, false, false, PaceAction::RecheckAt, 40},
                      PaceCase{"live ignores modes", 2, 16, 1000000, 1040000, true, false, false, false, PaceAction::TimerAt, 40},
                      PaceCase{"live catch-up 19/20", 2, 1, 1000000, 1040000, true, false, false, true, PaceAction::TimerAt, 38},
                      PaceCase{"jump over 1.2 s", 1, 1, 1000000, 3000000, true, false, false, false, PaceAction::TimerAt, 40},
                      PaceCase{"pts going back", 1, 1, 1000000, 900000, true, false, false, false, PaceAction::TimerAt, 40},
                      PaceCase{"reverse takes the distance", 1, 1, 1040000, 1000000, true, false, true, false, PaceAction::TimerAt, 40},
                      PaceCase{"same pts", 1, 1, 1000000, 1000000, true, false, false, false, PaceAction::TimerAt, 40},
                      PaceCase{"key jump in fast mode", 1, 16, 1000000, 11000000, true, true, false, false, PaceAction::RecheckAt, 40},
                      PaceCase{"key jump at normal speed", 1, 1, 1000000, 11000000, true, true, false, false, PaceAction::TimerAt, 40}),
    // Names from the case text: a default name would print the text's address.
    [](const ::testing::TestParamInfo<PaceCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must
        // stay distinct after the replacement, so two case texts must not differ in punctuation
        // alone.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// A pts of 0 gives no base to measure an interval from. The second picture is therefore shown at
// once rather than put on a timer 40 ms away.
TEST(Pacing, PredecessorWithPtsZeroShowsAtOnce)
{
    RenderPacer pacer;
    PaceInput in;
    in.now_us = kNow;
    in.kind = 1;
    in.pts = 0;
    EXPECT_EQ(pacer.Next(in).action, PaceAction::RenderNow);
    in.pts = 40000;
    EXPECT_EQ(pacer.Next(in).action, PaceAction::RenderNow);
}

TEST(Pacing, LatePicturesInFastModeDropAtMostThreeInARow)
{
    RenderPacer pacer;
    // Without this the first picture would count as a change into mode 17.
    pacer.SetPrevMode(17);
    PaceInput in;
    in.now_us = kNow;
    in.kind = 1;
    in.mode = 17;
    in.pts = 1000000;
    pacer.Next(in);
    // The clock jumped 100 ms: every next picture is more than 5 ms late.
    in.now_us = kNow + 100000;
    const PaceAction expect[] = {PaceAction::DropNow, PaceAction::DropNow, PaceAction::DropNow, PaceAction::RenderNow};
    for (int i = 0; i < 4; ++i) {
        in.pts += 40000;
        // The caller keeps the count of drops in a row and hands it in. At 3 the pacer must show
        // the picture however late it is, so the screen keeps moving.
        in.drops_in_row = i;
        EXPECT_EQ(pacer.Next(in).action, expect[i]) << i;
    }
    // After the forced show the pace restarts from now.
    EXPECT_EQ(pacer.LastDueUs(), kNow + 100000);
}

// A picture 60 ms late: only the fast modes of a source that is not live skip it; elsewhere it
// shows at once and the pace restarts from now.
struct LateCase {
    const char* name;
    int kind;
    int mode;
    PaceAction action;
};

class LatePicture : public ::testing::TestWithParam<LateCase> {};

// The first picture fixes the schedule at kNow, and the second is then offered well after its due
// time.
TEST_P(LatePicture, SkippedOnlyInTheFastModes)
{
    const LateCase k = GetParam();
    RenderPacer pacer;
    PaceInput in = first_shown(pacer, k.kind, k.mode, 1000000);
    // The clock moves 200 ms while the pts moves 40 ms, so the picture is overdue in each mode of
    // the table, even in mode 4, which stretches the gap to 80 ms.
    in.now_us = kNow + 200000;
    in.pts = 1040000;
    EXPECT_EQ(pacer.Next(in).action, k.action) << k.name;
    if (k.action == PaceAction::RenderNow) {
        EXPECT_EQ(pacer.LastDueUs(), in.now_us) << k.name;
    }
}

// Mode 16 drops for kind 1 but not for kind 2, because a live source ignores the modes. Mode 20
// leaves the interval unscaled and still counts as fast.
INSTANTIATE_TEST_SUITE_P(Table, LatePicture,
                         ::testing::Values(LateCase{"file_normal", 1, 1, PaceAction::RenderNow},
                                           LateCase{"file_slow", 1, 4, PaceAction::RenderNow},
                                           LateCase{"local_file_normal", 0, 1, PaceAction::RenderNow},
                                           LateCase{"decode_only_normal", 6, 1, PaceAction::RenderNow},
                                           LateCase{"live_normal", 2, 1, PaceAction::RenderNow},
                                           LateCase{"live_fast", 2, 16, PaceAction::RenderNow},
                                           LateCase{"file_fast", 1, 16, PaceAction::DropNow},
                                           LateCase{"file_fastest", 1, 19, PaceAction::DropNow},
                                           LateCase{"file_fast_unscaled", 1, 20, PaceAction::DropNow}),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// A delay within the 5 ms tolerance keeps the planned due time as the base instead of the actual
// one. The next picture, 40 ms on, is then due at 80 ms and not at 83, so small delays do not add
// up.
TEST(Pacing, SlightlyLateShowsAtOnce)
{
    RenderPacer pacer;
    PaceInput in;
    in.now_us = kNow;
    in.kind = 1;
    in.pts = 1000000;
    pacer.Next(in);
    in.now_us = kNow + 43000;  // 3 ms late
    in.pts = 1040000;
    EXPECT_EQ(pacer.Next(in).action, PaceAction::RenderNow);
    EXPECT_EQ(pacer.LastDueUs(), kNow + 40000);
}

// Filled by the render callback and read by the test, so both sides take the mutex.
struct Shown {
    std::mutex mutex;
    std::vector<uint64_t> at;
};

// Stores the time on the player's own clock, which is virtual here, so the differences are exact.
// The callback frees the picture itself and answers 1; the two belong together.
int record_time(__JT_PICTURE_S__* pic, void* user)
{
    auto* s = static_cast<Shown*>(user);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->at.push_back(jtplay::play_now_ms());
    }
    JTPlayFreeFrame(pic);
    return 1;
}

// The virtual time and the list are declared before the player, so they outlive it and its
// callbacks. The mode is set after the start but before any frame goes in. The result can hold
// more than the number of pictures asked for, as the run ends on a minimum.
std::vector<uint64_t> render_times(int mode, size_t pictures)
{
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    const playtest::Clip c = playtest::clip("h264_bf");
    auto frames = playtest::cut_frames(c);
    Shown shown;
    CNetFilePlay p;
    p.RegisterManyCallbacks(playtest::render_block(&shown, &record_time).data());
    int view = 0;
    p.SetPlayWnd(&view);
    p.StartPlay();
    p.SetPlayMode(mode, 1);
    for (auto& f : frames)
        p.InputNetFrame(f.head(), int(f.bytes.size()));
    vt.run(p, [&] {
        std::lock_guard<std::mutex> lock(shown.mutex);
        return shown.at.size() >= pictures;
    });
    // Stopped before the mutex is taken: a render callback still under way needs that mutex to
    // finish.
    p.StopPlay();
    std::lock_guard<std::mutex> lock(shown.mutex);
    return shown.at;
}

// A render that takes longer than the frame interval, on the virtual clock: every picture is
// late. Nothing is skipped at normal or slow speed or in the live kind; the fast modes skip.
struct SlowRender {
    jtplay::VirtualClock* clock = nullptr;
    uint64_t cost_ms = 0;
    std::atomic<size_t> shown{0};
};

// The clock is advanced inside the callback, as if drawing had taken that long, and the picture is
// counted only afterwards, so a count seen by the test includes its cost.
int slow_render(__JT_PICTURE_S__* pic, void* user)
{
    auto* s = static_cast<SlowRender*>(user);
    s->clock->Advance(s->cost_ms);
    ++s->shown;
    JTPlayFreeFrame(pic);
    return 1;
}

struct SlowCase {
    const char* name;
    int kind;  // 1 net file, 2 live with the cushion on, 6 decode only
    int mode;
    bool skips;
};

class SlowRenderPacing : public ::testing::TestWithParam<SlowCase> {};

// At normal speed pictures are due every 40 ms and each costs 60, so the delay would grow by 20 ms
// a picture if the pace did not restart. With mode 16 the interval is only 20 ms, and the net file
// then has to skip.
TEST_P(SlowRenderPacing, LatePicturesShowUnlessFast)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    const SlowCase k = GetParam();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    auto frames = playtest::cut_frames(c);
    SlowRender render;
    render.clock = &vt.clock();
    render.cost_ms = 60;
    std::unique_ptr<CNetStreamPlay> p;
    if (k.kind == 1)
        p = std::make_unique<CNetFilePlay>();
    else if (k.kind == 6)
        p = std::make_unique<CDecodePlay>();
    else
        p = std::make_unique<CNetStreamPlay>();
    // The live kind refuses a mode change until a cushion is set, so this has to come before
    // SetPlayMode.
    p->SetCushionRange(1, 0);
    p->RegisterManyCallbacks(playtest::render_block(&render, &slow_render).data());
    int view = 0;
    p->SetPlayWnd(&view);
    p->StartPlay();
    // Mode 1 is left untouched, so those cases run in the mode the player starts in.
    if (k.mode != 1) {
        ASSERT_EQ(p->SetPlayMode(k.mode, 1), 0);
    }
    for (auto& f : frames)
        p->InputNetFrame(f.head(), int(f.bytes.size()));
    // A null frame of size 0 marks the end of the stream. The non-skipping cases count every
    // picture, including the last ones.
    p->InputNetFrame(nullptr, 0);
    // Runs until every picture showed, or (skipping) until no timer is left.
    const bool all = vt.run(*p, [&] { return render.shown.load() >= frames.size(); });
    // The run reports whether its condition was met. A skipped picture is never counted, so a
    // skipping case cannot reach the total and ends when the timers run out.
    EXPECT_EQ(all, !k.skips) << k.name;
    p->StopPlay();
    // Read after StopPlay, when the count is final.
    const size_t shown = render.shown.load();
    std::printf("%s: %zu shown, %zu skipped\n", k.name, shown, frames.size() - shown);
    if (k.skips)
        EXPECT_LT(shown, frames.size()) << k.name;
    else
        EXPECT_EQ(shown, frames.size()) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowRenderPacing,
                         ::testing::Values(SlowCase{"file_normal", 1, 1, false}, SlowCase{"file_slow", 1, 4, false},
                                           SlowCase{"decode_only_normal", 6, 1, false},
                                           SlowCase{"live_cushion_normal", 2, 1, false},
                                           SlowCase{"live_cushion_fast", 2, 16, false},
                                           SlowCase{"file_fast", 1, 16, true}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

// The pair is a play mode and the milliseconds expected between two pictures.
class ModeTimes : public ::testing::TestWithParam<std::pair<int, uint64_t>> {};

TEST_P(ModeTimes, PicturesShowAtTheModesInterval)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    const auto [mode, interval] = GetParam();
    // Twelve pictures leave at least nine gaps to compare after the first three pictures are
    // passed over. On virtual time even 640 ms a picture costs no real waiting.
    const auto at = render_times(mode, 12);
    ASSERT_GE(at.size(), 12u);
    // The first picture shows at once; a mode change restarts the pace from the picture it
    // meets (the one after it follows at once), then the mode's interval holds.
    for (size_t i = 3; i < at.size(); ++i)
        EXPECT_EQ(at[i] - at[i - 1], interval) << "picture " << i;
}

// The clip's 40 ms interval as it is, halved and times sixteen.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTimes,
                         ::testing::Values(std::make_pair(1, uint64_t(40)), std::make_pair(16, uint64_t(20)),
                                           std::make_pair(7, uint64_t(640))));

TEST(StepMode, ShowsExactlyOnePictureThenPauses)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    auto frames = playtest::cut_frames(c);
    Shown shown;
    CNetFilePlay p;
    p.RegisterManyCallbacks(playtest::render_block(&shown, &record_time).data());
    int view = 0;
    p.SetPlayWnd(&view);
    p.StartPlay();
    for (auto& f : frames)
        p.InputNetFrame(f.head(), int(f.bytes.size()));
    // Some pictures must have been shown already, so the step starts from running playback and not
    // from the first picture, which shows at once anyway.
    vt.run(p, [&] {
        std::lock_guard<std::mutex> lock(shown.mutex);
        return shown.at.size() >= 3;
    });
    // Mode 48 is the single step. Once its picture has been shown the player changes to mode 3 by
    // itself, without another call.
    EXPECT_EQ(p.SetPlayMode(48, 0), 0);
    size_t before;
    {
        std::lock_guard<std::mutex> lock(shown.mutex);
        // Counted after the mode is set, so the step picture has to appear in the run below and
        // not inside SetPlayMode.
        before = shown.at.size();
    }
    // Run on for two virtual seconds: one more picture only, then the mode is pause.
    vt.run(p, [] { return false; }, 2000);
    {
        std::lock_guard<std::mutex> lock(shown.mutex);
        EXPECT_EQ(shown.at.size(), before + 1);
    }
    EXPECT_EQ(p.GetPlayMode(), 3);
    p.StopPlay();
}

// The same call gives -1 without a cushion and 0 with one, and the mode can be changed while the
// instance is already playing.
TEST(PlayMode, LiveInstanceNeedsCushionFirst)
{
    CNetStreamPlay live;
    live.StartPlay();
    EXPECT_EQ(live.SetPlayMode(16, 0), -1);
    live.SetCushionRange(1, 0);
    EXPECT_EQ(live.SetPlayMode(16, 0), 0);
    EXPECT_EQ(live.GetPlayMode(), 16);
    live.StopPlay();
}

// The timer manager on its own.
std::vector<int> g_fired;
// Guards the list because timers can fire on the manager's own loop as well as during the test's
// calls.
std::mutex g_fired_mutex;
// The two callbacks add 1 and 2 and ignore their user, so the list shows which callback ran and in
// what order, not for whom.
int fire_a(void*)
{
    std::lock_guard<std::mutex> l(g_fired_mutex);
    g_fired.push_back(1);
    return 0;
}
int fire_b(void*)
{
    std::lock_guard<std::mutex> l(g_fired_mutex);
    g_fired.push_back(2);
    return 0;
}

TEST(TimerManager, OrderPastDueAndStop)
{
    playtest::VirtualTime vt;
    auto m = jtplay::CSysMMTimerMngr::Instance();
    g_fired.clear();
    // Only the addresses matter: they tell the manager which user an entry belongs to.
    int u1 = 0, u2 = 0;
    const uint64_t now = vt.now();
    m->AddTimer(now + 10, &fire_a, &u1);
    m->AddTimer(now + 10, &fire_b, &u2);  // same due: in the order added
    m->AddTimer(now + 5, &fire_b, &u1);
    // Moving the clock fires everything due up to and including the new time before the call
    // returns, so the list can be checked without waiting. The entry at 5 comes first although it
    // was added last, then the two at 10, giving 2, 1, 2.
    vt.clock().Set(now + 10);
    {
        std::lock_guard<std::mutex> l(g_fired_mutex);
        EXPECT_EQ(g_fired, (std::vector<int>{2, 1, 2}));
        g_fired.clear();
    }
    // A due time in the past fires at once (on the manager's own loop).
    m->AddTimer(now - 1000, &fire_a, &u1);
    // This entry fires on another thread, so the test waits in real time, two seconds at most,
    // until nothing is pending.
    for (int i = 0; i < 1000 && m->Pending() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(m->Pending(), 0u);
    // NotifyStopPlay fires one user's entries now and leaves the others.
    g_fired.clear();
    m->AddTimer(now + 100, &fire_a, &u1);
    m->AddTimer(now + 200, &fire_b, &u2);
    m->AddTimer(now + 300, &fire_a, &u1);
    // Both entries of u1 fire during this call, though they are due 100 and 300 ms from now. The
    // entry of u2 between them must stay.
    m->NotifyStopPlay(&u1);
    {
        std::lock_guard<std::mutex> l(g_fired_mutex);
        EXPECT_EQ(g_fired, (std::vector<int>{1, 1}));
        g_fired.clear();
    }
    EXPECT_EQ(m->Pending(), 1u);
    // Destroying with an entry pending ends the loop without firing it.
    m.reset();
    jtplay::CSysMMTimerMngr::Destroy();
    // The list was emptied after the last check, so a 2 in it would mean that the entry of u2 had
    // fired during the shutdown.
    std::lock_guard<std::mutex> l(g_fired_mutex);
    EXPECT_TRUE(g_fired.empty());
}

}  // namespace
