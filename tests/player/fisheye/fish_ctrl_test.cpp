/*
 * Drives a fisheye view controller with synthetic mouse events and checks the effect in the
 * parameters read back from its CFishCorrect. Most controller tests use a fixed clock and step
 * frames and inertia by hand, so drags, flings and zoom animations give exact numbers; one lets
 * the real thread run. The FishApi tests go through the handle functions, from fishEyeCreate to
 * fishEyeRealese, and include refused requests. The last test starts and joins a bare thread.
 */
#include "FishCorrect.h"
#include "FishEyeCtrl.h"
#include "FishThread.h"
#include "fishEye.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace fish_ctrl_test {

namespace {

// A square window, so the 2 x 2 layout of mode 6 has cells of 200 pixels: (300, 100) is in the top
// right one, (100, 300) in the bottom left one.
constexpr float kW = 400, kH = 400;

wzFISHEYE_CTRL_INFO_S Ev(float x, float y) {
    wzFISHEYE_CTRL_INFO_S e{};
    e.fWinW = kW;
    e.fWinH = kH;
    e.fX = x;
    e.fY = y;
    return e;
}

// Returns a copy, so it must be called again after each event or frame whose effect is to be seen.
// EXPECT_TRUE is used because the ASSERT macros need a void function.
jtFISHEYE_ATTR_S Get(CFishCorrect& c) {
    jtFISHEYE_ATTR_S a{};
    EXPECT_TRUE(c.fishGetParam(&a));
    return a;
}

struct Fixture {
    // Declared before fc because the clock lambda reads it through this; for the same reason a
    // Fixture must stay where it was built. The final false keeps the inertia thread off, and the
    // tests call InertiaStep themselves.
    timeval now{2000, 0};
    CFishCorrect fc{nullptr, [this] { return now; }, false};
    CFishEyeCtrl& ctrl = *fc.Ctrl();
    void Press(float x, float y) {
        auto e = Ev(x, y);
        e.bPressed = 1;
        ctrl.mousePressEvent(e);
    }
    void DoubleClick(float x, float y) {
        auto e = Ev(x, y);
        e.bDoubleClick = 1;
        ctrl.mouseDoubleClickEvent(e);
    }
    // The clock stands still meanwhile, so animations progress by the number of calls and not by
    // elapsed time.
    void Frames(int n) {
        const jtFISH_RENDER_RANGE_S r{0, 0, kW, kH};
        for (int i = 0; i < n; ++i)
            fc.fishCorrect(nullptr, nullptr, &r);
    }
};

TEST(FishCtrl, DragTurnsTheViewUnderThePointer) {
    Fixture f;
    f.fc.fishSetMode(6);  // 2 x 2 PTZ views, mount 0
    // View 3 is the top right cell: u >= 0.5, v >= 0.5 (pixels y < 200).
    f.Press(300, 100);
    EXPECT_EQ(f.ctrl.SelectedView(), 3u);
    f.ctrl.mouseMoveEvent(Ev(320, 110));
    const jtFISHEYE_ATTR_S a = Get(f.fc);
    // The move is 20 pixels right and 10 down at 0.2 degrees per pixel: pan goes from 225 to 229,
    // tilt from 30 to 32.
    EXPECT_FLOAT_EQ(a.stView[3].fPan, 225 + 0.2f * 20);
    EXPECT_FLOAT_EQ(a.stView[3].fTilt, 30 + 0.2f * 10);
    EXPECT_EQ(a.u8SelView, 3);
    EXPECT_EQ(a.bRangeShow, 1);
    EXPECT_EQ(a.stLastTouch.tv_sec, 2000);
    // Without a press a move changes nothing.
    f.ctrl.mouseReleaseEvent(Ev(320, 110));
    f.ctrl.mouseMoveEvent(Ev(390, 150));
    EXPECT_FLOAT_EQ(Get(f.fc).stView[3].fPan, 225 + 0.2f * 20);
}

TEST(FishCtrl, InertiaSlowsLinearlyAndAPressStopsIt) {
    Fixture f;
    f.fc.fishSetMode(6);
    f.Press(100, 300);  // view 0
    f.ctrl.mouseMoveEvent(Ev(120, 300));  // dx = 20
    f.ctrl.mouseReleaseEvent(Ev(120, 300));
    ASSERT_TRUE(f.ctrl.InertiaActive());
    // The release speed is a tenth of the last move: 20 pixels give 2 degrees per step.
    EXPECT_FLOAT_EQ(f.ctrl.InertiaSpeed(), 2);
    float pan = Get(f.fc).stView[0].fPan;
    std::vector<float> steps;
    // InertiaStep returns false once the round is over. The size check inside ends the test if the
    // speed should never reach zero.
    while (f.ctrl.InertiaStep()) {
        const float p = Get(f.fc).stView[0].fPan;
        steps.push_back(p - pan);
        pan = p;
        ASSERT_LE(steps.size(), 101u);
    }
    ASSERT_GE(steps.size(), 99u);
    // A hundredth of the starting speed, 2 / 100 = 0.02, comes off before the first turn, so that
    // turn is 1.98 and not 2.
    EXPECT_NEAR(steps[0], 2 - 0.02, 1e-4);
    for (size_t i = 1; i < steps.size(); ++i)
        EXPECT_NEAR(steps[i - 1] - steps[i], 0.02, 1e-3) << i;
    EXPECT_NEAR(steps.back(), 0, 0.03);
    EXPECT_FALSE(f.ctrl.InertiaActive());

    // A second fling, then a press: the next step ends the round.
    f.Press(100, 300);
    f.ctrl.mouseMoveEvent(Ev(60, 300));
    f.ctrl.mouseReleaseEvent(Ev(60, 300));
    ASSERT_TRUE(f.ctrl.InertiaActive());
    EXPECT_TRUE(f.ctrl.InertiaStep());
    const float before = Get(f.fc).stView[0].fPan;
    f.Press(100, 300);
    EXPECT_FALSE(f.ctrl.InertiaStep());
    EXPECT_FLOAT_EQ(Get(f.fc).stView[0].fPan, before);
}

TEST(FishCtrl, SlowReleaseGivesNoInertia) {
    Fixture f;
    f.fc.fishSetMode(6);
    f.Press(100, 300);
    // One pixel would give a speed of 0.1, too slow to start a round.
    f.ctrl.mouseMoveEvent(Ev(101, 300));
    f.ctrl.mouseReleaseEvent(Ev(101, 300));
    EXPECT_FALSE(f.ctrl.InertiaActive());
}

// Step k turns the view by 3 - 0.03 * k degrees, so 100 steps add up to 300 - 0.03 * 5050 = 148.5.
TEST(FishCtrl, InertiaThreadTurnsTheViewOnItsOwn) {
    CFishCorrect fc;  // wall clock, thread running
    fc.fishSetMode(6);
    wzFISHEYE_CTRL_INFO_S e = Ev(100, 300);
    e.bPressed = 1;
    fc.Ctrl()->mousePressEvent(e);
    fc.Ctrl()->mouseMoveEvent(Ev(130, 300));
    // Read between move and release: the drag's own 0.2 * 30 = 6 degrees stay out of the
    // difference, and the thread has not yet begun to turn the view.
    const float start = Get(fc).stView[0].fPan;
    fc.Ctrl()->mouseReleaseEvent(Ev(130, 300));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fc.Ctrl()->InertiaActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fc.Ctrl()->InertiaActive());
    // 100 steps from 3 down to 0: about 150 degrees in all.
    EXPECT_NEAR(Get(fc).stView[0].fPan - start, 148.5, 2);
}

TEST(FishCtrl, DoubleClickMaximisesAndRestores) {
    Fixture f;
    f.fc.fishSetMode(6);
    f.DoubleClick(300, 300);  // bottom right: view 1
    jtFISHEYE_ATTR_S a = Get(f.fc);
    EXPECT_EQ(a.stView[1].bFull, 1);
    // While a view is maximised, a double click in another corner restores the layout instead of
    // maximising the view that used to be there.
    f.DoubleClick(10, 10);
    a = Get(f.fc);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(a.stView[k].bFull, 0);
}

TEST(FishCtrl, DoubleClickZoomsTheSphereCapWithAnAnimation) {
    Fixture f;
    // With this single view a double click leaves bFull at 0 and starts a morph from zoom 1 to
    // zoom 4.
    f.fc.fishSetMode(1);  // one model-4 view, mount 0
    f.DoubleClick(200, 200);
    jtFISHEYE_ATTR_S a = Get(f.fc);
    EXPECT_EQ(a.bMorphRun, 1);
    EXPECT_FLOAT_EQ(a.stTo.fZoom, 4);
    EXPECT_EQ(a.stView[0].bFull, 0);
    // Half of a 50-frame animation, so the zoom is near 1 + 3 * 0.5 = 2.5. The 30 frames further
    // down take it past its end.
    f.Frames(25);
    a = Get(f.fc);
    EXPECT_GT(a.stView[0].fZoom, 2);
    EXPECT_LT(a.stView[0].fZoom, 3);
    f.Frames(30);
    a = Get(f.fc);
    EXPECT_EQ(a.bMorphRun, 0);
    EXPECT_FLOAT_EQ(a.stView[0].fZoom, 4);
    f.DoubleClick(200, 200);
    EXPECT_FLOAT_EQ(Get(f.fc).stTo.fZoom, 1);
    f.Frames(55);
    a = Get(f.fc);
    EXPECT_FLOAT_EQ(a.stView[0].fZoom, 1);
    EXPECT_FLOAT_EQ(a.stView[0].fTilt, 0);
}

TEST(FishCtrl, PressOnAnOutlineOfTheOverviewSteersThatView) {
    Fixture f;
    f.fc.fishSetMode(8);  // three PTZ views (pans -60, 60, 180, tilt 30) and a cylinder overview (view 3)
    const jtFISHEYE_ATTR_S a0 = Get(f.fc);
    ASSERT_EQ(a0.u8OverviewView, 3);
    // View 1 looks along Rz(60)*Ry(30)*(0,0,1) = (-0.25, -0.433, 0.866): azimuth -120 degrees
    // (unrolled 4.18879), polar angle 30 degrees. On the cylinder overview at (0.5, 0.5, 0.502):
    // u = 0.5 + (4.712389 - 4.18879) / 2pi * 0.502, v = 0.5 + sin(30 deg) * 0.502.
    const float u = 0.5f + static_cast<float>((4.712389 - 4.18879) / (2 * M_PI)) * 0.502f;
    // The factor 0.5 is sin(30 deg). The result is u = 0.5418, v = 0.751, or pixel (216.7, 99.6);
    // pixel rows run down while v runs up, hence 1 - v in the press.
    const float v = 0.5f + 0.5f * 0.502f;
    f.Press(u * kW, (1 - v) * kH);
    EXPECT_EQ(f.ctrl.SelectedView(), 3u);
    // Selection and drag target differ here: the overview is selected, but the drag steers the
    // view whose outline was hit.
    EXPECT_EQ(f.ctrl.DragView(), 1u);
    f.ctrl.mouseMoveEvent(Ev(u * kW + 4, (1 - v) * kH));
    const jtFISHEYE_ATTR_S a = Get(f.fc);
    // The overview spreads 360 degrees over 0.502 * 400 = 200.8 pixels, so 4 pixels are 7.17
    // degrees. Pan falls as the pointer moves right.
    EXPECT_NEAR(a.stView[1].fPan, 60 - 4 / (0.502 * kW) * 360, 1e-3);
    EXPECT_FLOAT_EQ(a.stView[3].fPan, 0);
    // A press on the overview far from every outline keeps the overview as drag view.
    f.ctrl.mouseReleaseEvent(Ev(0, 0));
    f.Press(0.99f * kW, 0.02f * kH);
    EXPECT_EQ(f.ctrl.DragView(), 3u);
}

TEST(FishApi, NullAndStaleHandlesFail) {
    jtFISHEYE_ATTR_S a{};
    EXPECT_FALSE(fishEyeGetParam(nullptr, &a));
    EXPECT_FALSE(fishEyeSetMode(nullptr, 6));
    _FISH_CONTROL_REQ_S_ req{};
    EXPECT_FALSE(fishEyeUIControl(nullptr, &req));
    FISHEYE_HANDLE h = fishEyeCreate();
    ASSERT_NE(h, nullptr);
    // fishEyeRealese sets the caller's handle to null, so a second variable is needed to present
    // one that has already been released.
    FISHEYE_HANDLE copy = h;
    EXPECT_TRUE(fishEyeRealese(&h, &a));
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(fishEyeRealese(&copy, nullptr));
    EXPECT_FALSE(fishEyeSetMode(copy, 6));
}

TEST(FishApi, ControlRequestsReachTheController) {
    FISHEYE_HANDLE h = fishEyeCreate();
    ASSERT_TRUE(fishEyeSetMode(h, 6));
    // The frame has to come before the mouse request because it supplies the window size that
    // fishEyeUIControl writes back as s32WinW.
    const jtFISH_RENDER_RANGE_S range{0, 0, kW, kH};
    ASSERT_TRUE(fishEyeCorrect(h, nullptr, nullptr, &range));  // no GL init: the model only
    _FISH_CONTROL_REQ_S_ req{};
    req.s32Kind = 1;
    req.mouse.s32Event = 2;
    req.mouse.fX = 1.5f;  // treated as 1: the right edge, top half -> view 3
    req.mouse.fY = 0.25f;
    EXPECT_TRUE(fishEyeUIControl(h, &req));
    EXPECT_EQ(req.s32WinW, 400);
    uint8_t sel = 0;
    EXPECT_TRUE(ChnSelectEvent(h, &sel));
    EXPECT_EQ(sel, 3);
    // PTZ: active acts on the selected view, inactive clears a running pan.
    req = {};
    req.s32Kind = 0;
    req.ptz.s32Cmd = 10;
    req.ptz.fSpeed = 10;
    req.ptz.bActive = true;
    EXPECT_TRUE(fishEyeUIControl(h, &req));
    ASSERT_TRUE(fishEyeCorrect(h, nullptr, nullptr, &range));
    jtFISHEYE_ATTR_S a{};
    ASSERT_TRUE(fishEyeGetParam(h, &a));
    // stMove stores views one higher so that 0 can mean none: the selected view 3 appears as 4.
    EXPECT_EQ(a.stMove.u8PtzView, 4);
    EXPECT_EQ(a.stMove.u8CruiseView, 4);
    req.ptz.bActive = false;
    EXPECT_TRUE(fishEyeUIControl(h, &req));
    ASSERT_TRUE(fishEyeGetParam(h, &a));
    EXPECT_EQ(a.stMove.u8CruiseView, 0);
    EXPECT_EQ(a.stMove.u8PtzView, 0);
    // Other requests: read the selection; unknown kinds fail.
    req = {};
    req.s32Kind = 2;
    req.other.s32Sub = 2;
    // False is returned although the selected view has been filled in, so for this request the
    // return value does not tell whether u8SelView was set.
    EXPECT_FALSE(fishEyeUIControl(h, &req));
    EXPECT_EQ(req.other.u8SelView, 3);
    req.s32Kind = 7;
    EXPECT_FALSE(fishEyeUIControl(h, &req));
    fishEyeRealese(&h, nullptr);
}

TEST(FishApi, CaptureRequestForAViewOutsideTheNineIsRefused) {
    FISHEYE_HANDLE h = fishEyeCreate();
    ASSERT_TRUE(fishEyeSetMode(h, 12));
    EXPECT_TRUE(SnapShotEvent(h, 8, "/tmp/x.png", 1));
    EXPECT_FALSE(SnapShotEvent(h, 9, "/tmp/x.png", 1));
    EXPECT_FALSE(SnapShotEvent(h, 256 + 1, "/tmp/y.png", 1));  // not folded into slot 1
    jtFISHEYE_ATTR_S a{};
    ASSERT_TRUE(fishEyeGetParam(h, &a));
    EXPECT_EQ(a.stSnap[8].bSnapReq, 1);
    EXPECT_STREQ(a.stSnap[8].szPath, "/tmp/x.png");
    EXPECT_EQ(a.stSnap[1].bSnapReq, 0);
    // Longer than the slot's path field: the request is accepted and the path cut to 255
    // characters plus the terminator.
    std::string long_path(400, 'p');
    EXPECT_TRUE(SnapShotEvent(h, 0, long_path.c_str(), 2));
    ASSERT_TRUE(fishEyeGetParam(h, &a));
    EXPECT_EQ(std::string(a.stSnap[0].szPath).size(), 255u);
    fishEyeRealese(&h, nullptr);
}

}  // namespace

namespace {

TEST(FishThread, PriorityThePlatformRefusesIsIgnored) {
    // 1000 is beyond every scheduler's range: the thread still starts and is joined.
    std::atomic<bool> ran{false};
    std::thread t;
    // The lambda holds ran by reference; reading it after the join guarantees that the thread's
    // write has happened.
    ASSERT_EQ(FishEye::CreateThread([&] { ran = true; }, &t, 1000), 0);
    EXPECT_EQ(FishEye::WaitExitThread(&t), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(FishEye::WaitExitThread(&t), -1);  // joined already
}

}  // namespace
}  // namespace fish_ctrl_test
