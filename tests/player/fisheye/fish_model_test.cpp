/*
 * Exercises the fish-eye correction model through its public calls, with no picture and a null
 * first constructor argument. The usual round trip is to choose a layout with fishSetMode, take a
 * copy of the record, change it, hand it back through fishSetParam and read it again to see what
 * was kept or limited. The layout has to be chosen first, because an object without one refuses
 * fishGetParam. Where elapsed time matters the test passes in its own clock and moves it by hand,
 * so nothing waits on real time.
 */
#include "FishCorrect.h"
#include "FishEyeCtrl.h"
#include "FishModelTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace fish_model_test {

namespace {

// The function from fn() holds a pointer to this clock, so the clock has to outlive the
// CFishCorrect that calls it. The tests declare it first, which destroys it last.
struct VirtualClock {
    timeval now{1000, 0};
    CFishCorrect::Clock fn() {
        return [this] { return now; };
    }
    // Whole seconds are carried out of the microseconds, which stay below 1000000. From 1000 s,
    // advance(10.5) gives 10500000 us, stored as 1010 s and 500000 us. Steps must not be negative,
    // or tv_usec could become negative.
    void advance(double s) {
        long us = now.tv_usec + static_cast<long>(s * 1e6);
        now.tv_sec += us / 1000000;
        now.tv_usec = us % 1000000;
    }
};

// Returns a copy, so edits reach the model only through fishSetParam. A failed read is reported
// but does not end the test, since an ASSERT cannot be used in a function that returns a value.
jtFISHEYE_ATTR_S Get(CFishCorrect& c) {
    jtFISHEYE_ATTR_S a{};
    EXPECT_TRUE(c.fishGetParam(&a));
    return a;
}

TEST(FishModel, ViewCountsAndMountsOfTheLayouts) {
    struct Case {
        int type;
        int views;
        uint32_t mount;
    };
    // The rows sit on both sides of mount changes, such as 12 and 13 or 32 and 33. Types 41 and -1
    // lie just outside 0 to 40 and must give no views and mount 4.
    const Case cases[] = {{0, 1, 0},  {5, 2, 0},  {6, 4, 0},  {9, 7, 0},  {10, 9, 0},  {12, 9, 0}, {13, 1, 1},
                          {21, 7, 1}, {24, 9, 1}, {27, 1, 2}, {29, 4, 2}, {30, 9, 2},  {32, 9, 2}, {33, 1, 3},
                          {38, 9, 3}, {40, 9, 3}, {41, 0, 4}, {-1, 0, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(fishGetChn(c.type), c.views) << c.type;
        EXPECT_EQ(fishCombType2MountMode(c.type), c.mount) << c.type;
    }
}

TEST(FishModel, DefaultsOfEachLayoutKind) {
    // One record for each type from 0 to 40. The call gets a bare pointer without a size, so the
    // array must already have room for them all.
    std::vector<jtFISHEYE_ATTR_S> a(41);
    CFishCorrect::fishParamDefault(a.data());
    for (int t = 0; t < 41; ++t) {
        EXPECT_EQ(a[t].eCombType, static_cast<uint32_t>(t));
        EXPECT_EQ(a[t].u8ViewNum, fishGetChn(t));
        // views in ascending model order
        for (int k = 1; k < a[t].u8ViewNum; ++k)
            EXPECT_LE(a[t].stView[k - 1].eModel, a[t].stView[k].eModel) << t;
    }
    // Four PTZ views at -45, 45, 135, 225, tilt 30 (mount 0); as a vector in mount 2.
    const float pans[4] = {-45, 45, 135, 225};
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(a[6].stView[k].fPan, pans[k]);
        EXPECT_FLOAT_EQ(a[6].stView[k].fTilt, 30);
        // In mount 2 pan and tilt are the x and y of a vector whose length is the tilt. For pan
        // 135 and tilt 30 that is 30 * sin = 21.2 and 30 * cos = -21.2.
        const double r = pans[k] * M_PI / 180;
        EXPECT_NEAR(a[28].stView[k].fPan, 30 * std::sin(r), 1e-4);
        EXPECT_NEAR(a[28].stView[k].fTilt, 30 * std::cos(r), 1e-4);
    }
    // Type 9: the panorama is the bottom band and view 0 the top right cell.
    EXPECT_EQ(a[9].stView[6].eModel, 2u);
    EXPECT_FLOAT_EQ(a[9].stView[6].fRectX, 0);
    // Rectangles count y upwards from the bottom: the band covers 0 to 0.34, while the top cell of
    // view 0 starts at 0.67.
    EXPECT_FLOAT_EQ(a[9].stView[6].fRectY, 0);
    EXPECT_FLOAT_EQ(a[9].stView[6].fRectW, 1);
    EXPECT_FLOAT_EQ(a[9].stView[6].fRectH, 0.34f);
    EXPECT_FLOAT_EQ(a[9].stView[0].fRectX, 2.0f / 3);
    EXPECT_FLOAT_EQ(a[9].stView[0].fRectY, 0.67f);
    // Overview: 9 views put it in the centre cell; the range program follows its model.
    EXPECT_EQ(a[12].u8OverviewView, 8);
    EXPECT_FLOAT_EQ(a[12].stView[8].fRectX, 1.0f / 3);
    EXPECT_FLOAT_EQ(a[12].stView[8].fRectY, 1.0f / 3);
    EXPECT_EQ(a[12].u32RangeProgram, 1u);
    EXPECT_EQ(a[8].u32RangeProgram, 2u);
    EXPECT_EQ(a[29].u32RangeProgram, 3u);
    EXPECT_EQ(a[6].eOverviewModel, 11u);
    // Type 6 has views 0 to 3, so 9 lies past all of them, unlike the 8 of type 12, which is a
    // real view.
    EXPECT_EQ(a[6].u8OverviewView, 9);
    EXPECT_EQ(a[1].eOverviewModel, 0u);  // no PTZ views: fields untouched
    // Two views: type 5 in columns, type 7 in rows.
    EXPECT_FLOAT_EQ(a[5].stView[1].fRectX, 0.5f);
    EXPECT_FLOAT_EQ(a[7].stView[1].fRectY, 0.5f);
    // Starting at 0.5, this row ends at 1.002, slightly past the edge, so an exact half would not
    // match here.
    EXPECT_FLOAT_EQ(a[7].stView[1].fRectH, 0.502f);
    // Projections.
    EXPECT_FLOAT_EQ(a[2].stView[0].fBaseAngle, 210);
    EXPECT_FLOAT_EQ(a[15].stView[0].fBaseAngle, 30);
    EXPECT_FLOAT_EQ(a[2].stView[0].fOrtho[0], -1.5f);
    EXPECT_FLOAT_EQ(a[1].stView[0].fNearFar[1], 100);
}

// Values written into one view, and what must be read back once the model has limited them.
struct LimitCase {
    int type;
    int view;
    float pan, tilt, zoom;
    float want_pan, want_tilt, want_zoom;
};

TEST(FishModel, LimitsKeepViewsInRange) {
    // In the vector case (50, 50) has length 70.7. It is shortened to 55 along the same 45 degree
    // direction, giving about 38.9 for both parts instead of cutting each one separately.
    const LimitCase cases[] = {
        {6, 0, 10, 70, 1, 10, 55, 1},                                        // model 0 mount 0: tilt to 55
        {6, 0, 10, -5, 9, 10, 1, 4},                                         // tilt at least 1, zoom at most 4
        {28, 0, 50, 50, 1, 55 * std::cos(0.785398f), 55 * std::sin(0.785398f), 1},  // vector back to 55
        {7, 1, 30, 20, 3, 0, 0, 1},                                          // model 2 of type 7: pan 0
        {3, 0, 30, 20, 3, 30, 0, 1},                                         // model 2 of type 3 keeps pan
        {2, 0, 5, -60, 0.5f, 5, -40, 1},                                     // model 3: tilt -40..0
        {27, 0, 5, 5, 3, 0, 0, 1},                                           // model 1 fixed
        {1, 0, 0, 50, 1, 0, 30, 1},                                          // model 4 mount 0: tilt 0..c
        {14, 0, 0, 50, 4, 0, 0, 4},                                          // model 4 mount 1: -c..0
        {0, 0, 700, -500, 2, 640, -480, 2},                                  // model 5 within the area
    };
    for (const LimitCase& c : cases) {
        CFishCorrect fc(nullptr, nullptr, false);
        fc.fishSetMode(c.type);
        // The type 0 case is limited by this area: pan 700 comes back as 640 and tilt -500 as
        // -480. The size is therefore given before the record is set.
        fc.SetDrawArea(640, 480);
        jtFISHEYE_ATTR_S a = Get(fc);
        a.stView[c.view].fPan = c.pan;
        a.stView[c.view].fTilt = c.tilt;
        a.stView[c.view].fZoom = c.zoom;
        // Values out of range do not make the call fail. It returns true and the limited values
        // are read back.
        ASSERT_TRUE(fc.fishSetParam(&a));
        const jtFISHEYE_ATTR_S b = Get(fc);
        EXPECT_NEAR(b.stView[c.view].fPan, c.want_pan, 1e-3) << c.type;
        EXPECT_NEAR(b.stView[c.view].fTilt, c.want_tilt, 1e-3) << c.type;
        EXPECT_NEAR(b.stView[c.view].fZoom, c.want_zoom, 1e-4) << c.type;
    }
}

TEST(FishModel, RecordOfAnotherTypeIsRefusedAndLockIsFree) {
    CFishCorrect fc(nullptr, nullptr, false);
    fc.fishSetMode(6);
    jtFISHEYE_ATTR_S other{};
    std::vector<jtFISHEYE_ATTR_S> all(41);
    CFishCorrect::fishParamDefault(all.data());
    other = all[7];
    // A recognisable pan: if any of the refused record were copied, the last check would not find
    // -45.
    other.stView[0].fPan = 99;
    EXPECT_FALSE(fc.fishSetParam(&other));
    jtFISHEYE_ATTR_S bad = Get(fc);
    // The type matches this time, but type 6 has four views, so the count alone makes the record
    // unacceptable.
    bad.u8ViewNum = 3;
    EXPECT_FALSE(fc.fishSetParam(&bad));
    EXPECT_FLOAT_EQ(Get(fc).stView[0].fPan, -45);  // unchanged, and the lock was released
}

TEST(FishModel, LayoutSwitchAnimationRunsFiftyFrames) {
    VirtualClock clk;
    CFishCorrect fc(nullptr, clk.fn(), false);
    fc.fishSetMode(1);
    jtFISHEYE_ATTR_S a = Get(fc);
    // Inside the 0 to 30 tilt range of this layout, so it is kept. It shows that the animation
    // starts from the edited view.
    a.stView[0].fTilt = 20;
    ASSERT_TRUE(fc.fishSetParam(&a));
    fc.fishSetMode(2);  // same mount, one view each, models 4 -> 3
    a = Get(fc);
    EXPECT_EQ(a.bMorphRun, 1);
    EXPECT_EQ(a.bMorphStart, 1);
    EXPECT_EQ(a.stFrom.eModel, 4u);
    EXPECT_FLOAT_EQ(a.stFrom.fTilt, 20);
    EXPECT_EQ(a.stTo.eModel, 3u);
    const jtFISH_RENDER_RANGE_S range{0, 0, 640, 480};
    int frames = 0;
    // The cap of 100 turns an animation that never ends into a failed check instead of a hang.
    while (Get(fc).bMorphRun && frames < 100) {
        clk.advance(0.04);
        // The animation moves on although the first two arguments are null. Fifty frames of 0.04 s
        // make 2 s on the clock.
        fc.fishCorrect(nullptr, nullptr, &range);
        ++frames;
    }
    EXPECT_GE(frames, 50);
    EXPECT_LE(frames, 51);
    a = Get(fc);
    EXPECT_EQ(a.stView[0].eModel, 3u);
    EXPECT_FLOAT_EQ(a.stView[0].fZoom, 1);

    // 3 -> 4 (models 2, split panorama) starts none.
    fc.fishSetMode(3);
    fc.fishSetMode(4);
    EXPECT_EQ(Get(fc).bMorphRun, 0);
}

TEST(FishModel, PtzCommandsMoveEveryFrameUntilCleared) {
    struct Case {
        uint32_t cmd;
        float dpan, dtilt, dzoom;
    };
    // Commands 0 to 3 move one axis, 4 to 7 move both and 8 zooms. The zoom change per step is
    // half of fZoomStep, so 0.5 gives 0.25.
    const Case cases[] = {{0, -1, 0, 0}, {1, 1, 0, 0}, {2, 0, -1, 0}, {3, 0, 1, 0}, {4, -1, -1, 0},
                          {5, 1, -1, 0}, {6, -1, 1, 0}, {7, 1, 1, 0}, {8, 0, 0, 0.25f}};
    for (const Case& c : cases) {
        VirtualClock clk;
        CFishCorrect fc(nullptr, clk.fn(), false);
        fc.fishSetMode(6);
        jtFISHEYE_ATTR_S a = Get(fc);
        a.stMove.u32Cmd = c.cmd;
        a.stMove.fStep = 1;
        a.stMove.fZoomStep = 0.5f;
        // Views count from 1 here, so 2 moves stView[1]. That view starts at pan 45 and tilt 30,
        // far enough from the limits for two steps to show in full.
        a.stMove.u8PtzView = 2;
        ASSERT_TRUE(fc.fishSetParam(&a));
        const jtFISHEYE_VIEW_S before = Get(fc).stView[1];
        fc.StepMotion();
        // No new command is given before this second step: the move stays in the record and is
        // applied again.
        fc.StepMotion();
        const jtFISHEYE_VIEW_S after = Get(fc).stView[1];
        EXPECT_NEAR(after.fPan - before.fPan, 2 * c.dpan, 1e-4) << c.cmd;
        EXPECT_NEAR(after.fTilt - before.fTilt, 2 * c.dtilt, 1e-4) << c.cmd;
        EXPECT_NEAR(after.fZoom - before.fZoom, 2 * c.dzoom, 1e-4) << c.cmd;
    }
}

TEST(FishModel, AutomaticPanningTurnsBackAtTheEdge) {
    VirtualClock clk;
    CFishCorrect fc(nullptr, clk.fn(), false);
    fc.fishSetMode(28);  // mount 2, four PTZ views
    clk.advance(5);
    jtFISHEYE_ATTR_S a = Get(fc);
    // With tilt 0 the vector length is the pan itself, one below the limit of 55, so the first
    // step of 2 already crosses it.
    a.stView[0].fPan = 54;
    a.stView[0].fTilt = 0;
    a.stMove.u32Cmd = 10;
    a.stMove.fStep = 2;
    a.stMove.u8PtzView = 1;
    ASSERT_TRUE(fc.fishSetParam(&a));
    fc.StepMotion();  // cruise set by command 10, one step: 56 -> limit 55 ... then reverses
    a = Get(fc);
    EXPECT_EQ(a.stMove.u8CruiseView, 1);
    for (int i = 0; i < 3; ++i)
        fc.StepMotion();
    EXPECT_LT(Get(fc).stView[0].fPan, 55);
    // The change of direction is stored as the sign of fStep, so the step read back differs from
    // the one set.
    EXPECT_LT(Get(fc).stMove.fStep, 0);
}

TEST(FishModel, UnknownPtzCommandClearsTheMove) {
    CFishCorrect fc(nullptr, nullptr, false);
    fc.fishSetMode(6);
    jtFISHEYE_ATTR_S a = Get(fc);
    a.stMove.u32Cmd = 77;
    a.stMove.u8PtzView = 1;
    // The record is accepted with the unknown command in it; the move is dropped when StepMotion
    // meets it.
    ASSERT_TRUE(fc.fishSetParam(&a));
    fc.StepMotion();
    EXPECT_EQ(Get(fc).stMove.u8PtzView, 0);
}

TEST(FishModel, EachTypeKeepsItsOwnRecord) {
    CFishCorrect fc(nullptr, nullptr, false);
    fc.fishSetMode(6);
    jtFISHEYE_ATTR_S a = Get(fc);
    // The default pan of this view is 135, so reading 12 after the detour through type 7 proves
    // that the stored record came back.
    a.stView[2].fPan = 12;
    ASSERT_TRUE(fc.fishSetParam(&a));
    fc.fishSetMode(7);
    EXPECT_EQ(Get(fc).eCombType, 7u);
    fc.fishSetMode(6);
    EXPECT_FLOAT_EQ(Get(fc).stView[2].fPan, 12);
}

TEST(FishModel, InitAngleChecks) {
    CFishCorrect fc(nullptr, nullptr, false);
    jtFISH_INTRIC_PARA_S p{{1, 1, 1, 33}, 0};
    // Type 6 belongs to mount 0, where the 33 given here is the angle read back later, whatever
    // angle is asked for.
    fc.fishCorrectInit(&p, 6);
    jtFISHEYE_INITANGLE_S ia{};
    ia.fX = -1;
    EXPECT_FALSE(fc.fishSetInitAngle(&ia));
    ia.fX = 10;
    ia.fW = 100;
    ia.fH = 100;
    ia.fAngle = 90;
    ia.u8State = 1;
    EXPECT_TRUE(fc.fishSetInitAngle(&ia));
    jtFISHEYE_INITANGLE_S out{};
    fc.fishGetInitAngle(&out);
    EXPECT_FLOAT_EQ(out.fAngle, 33);  // mount 0 keeps the lens angle
    EXPECT_FLOAT_EQ(out.fX, 10);
    fc.fishSetMode(28);
    // The same request is repeated under mount 2, where its own angle of 90 is kept.
    EXPECT_TRUE(fc.fishSetInitAngle(&ia));
    fc.fishGetInitAngle(&out);
    EXPECT_FLOAT_EQ(out.fAngle, 90);
}

TEST(FishModel, OutlinesHideAfterElevenSecondsWithoutTouch) {
    VirtualClock clk;
    CFishCorrect fc(nullptr, clk.fn(), false);
    fc.fishSetMode(8);
    jtFISHEYE_ATTR_S a = Get(fc);
    a.bRangeShow = 1;
    a.stLastTouch.tv_sec = clk.now.tv_sec;
    ASSERT_TRUE(fc.fishSetParam(&a));
    const jtFISH_RENDER_RANGE_S range{0, 0, 400, 400};
    // The two calls fall on either side of the limit: 10.5 s after the touch the outlines remain,
    // at 11.5 s they are gone.
    clk.advance(10.5);
    fc.fishCorrect(nullptr, nullptr, &range);
    EXPECT_EQ(Get(fc).bRangeShow, 1);
    clk.advance(1);
    fc.fishCorrect(nullptr, nullptr, &range);
    EXPECT_EQ(Get(fc).bRangeShow, 0);
}

}  // namespace

namespace {

TEST(FishModel, RecordOfAnObjectWithoutLayoutIsOfTypeNone) {
    CFishCorrect fc(nullptr, nullptr, false);
    jtFISHEYE_ATTR_S a{};
    // A value to be overwritten: fishGetAttrAll must replace it with 41, one past the last layout,
    // while fishGetParam reports failure.
    a.eCombType = 3;
    fc.fishGetAttrAll(&a);
    EXPECT_EQ(a.eCombType, 41u);
    EXPECT_FALSE(fc.fishGetParam(&a));
    fc.fishSetMode(9);
    fc.fishGetAttrAll(&a);
    EXPECT_EQ(a.eCombType, 9u);
    EXPECT_EQ(a.u8ViewNum, 7);
}

}  // namespace

namespace {

TEST(FishModel, CruiseTurnsTheMarkedViewAndSleepsAfterInput) {
    struct Case {
        int type;
        float dpan;
    };
    // The step and its direction depend on the model of view 0: 0.5 for models 0 and 3, -0.5 for
    // model 2 and 0.2 for model 4.
    for (const Case& c : {Case{6, 0.5f}, Case{3, -0.5f}, Case{2, 0.5f}, Case{1, 0.2f}}) {
        timeval now{500, 0};
        CFishCorrect fc(nullptr, [&] { return now; }, false);
        fc.fishSetMode(c.type);
        fc.fishSetCruise(true);
        const float p0 = Get(fc).stView[0].fPan;
        // One call makes one cruise step. The clock has not moved since the start, so the step
        // does not depend on elapsed time.
        fc.fishCorrectMatrix();
        jtFISHEYE_ATTR_S a = Get(fc);
        EXPECT_EQ(a.stView[0].bCruise, 1) << c.type;
        EXPECT_NEAR(a.stView[0].fPan - p0, c.dpan, 1e-5) << c.type;
        // Input puts the cruise to sleep for 3 seconds.
        fc.fishSetSleep();
        now.tv_sec += 2;
        fc.fishCorrectMatrix();
        EXPECT_NEAR(Get(fc).stView[0].fPan - p0, c.dpan, 1e-5) << c.type;
        // Now 4 s after the input, past the sleep of 3 s. Just one more step is expected: the time
        // slept through is not made up.
        now.tv_sec += 2;
        fc.fishCorrectMatrix();
        EXPECT_NEAR(Get(fc).stView[0].fPan - p0, 2 * c.dpan, 1e-5) << c.type;
    }
}

}  // namespace
}  // namespace fish_model_test
