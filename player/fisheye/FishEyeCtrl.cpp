/*
 * Turns pointer, wheel and PTZ input into edits of the owner's current record: a handler fetches a
 * copy with fishGetParam, changes it and hands it back with fishSetParam. A press picks two views,
 * the one under the pointer (sel_view_) and the one to be turned (drag_view_); they differ when a
 * PTZ outline on the overview is hit. Moves take their projection from the first and apply the
 * change to the second. They also leave their last step behind, which a release converts into a
 * speed and a countdown. A polling thread spends these in InertiaStep until the countdown ends or
 * a new press interrupts it.
 */
#include "FishEyeCtrl.h"

#include "FishCorrect.h"
#include "FishMath.h"
#include "FishThread.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace {
constexpr double kPiExact = 3.14159265358979323846;

// Half-open on both axes, so a point on the border of two adjoining views belongs to one of them:
// with views at 0 to 0.5 and 0.5 to 1, u = 0.5 falls in the second.
bool Contains(const jtFISHEYE_VIEW_S& v, float u, float w) {
    return v.fRectX <= u && u < v.fRectX + v.fRectW && v.fRectY <= w && w < v.fRectY + v.fRectH;
}

// Gives the lowest index with bFull set, or -1. The kMaxViews bound keeps the scan inside stView
// whatever u8ViewNum holds.
int FullView(const jtFISHEYE_ATTR_S& a) {
    for (int k = 0; k < a.u8ViewNum && k < fisheye::kMaxViews; ++k)
        if (a.stView[k].bFull)
            return k;
    return -1;
}

void Stamp(jtFISHEYE_ATTR_S& a, const timeval& now) {
    a.stLastTouch.tv_sec = now.tv_sec;
    a.stLastTouch.tv_usec = static_cast<int32_t>(now.tv_usec);
    a.stLastTouch.pad = 0;
}

// The cast drops the fraction before the remainder is taken and the sign survives: 370.9 gives 10,
// -370.9 gives -10.
int Mod360(double v) { return static_cast<int>(v) % 360; }
}  // namespace

// The thread does not touch owner_ until a release has set inertia_, so it can start before the
// owner is ready for calls.
CFishEyeCtrl::CFishEyeCtrl(CFishCorrect* owner, bool start_thread) : owner_(owner) {
    if (start_thread)
        MouseReleaseThreadInit();
}

CFishEyeCtrl::~CFishEyeCtrl() { MouseReleaseThreadDeInit(); }

int CFishEyeCtrl::MouseReleaseThreadInit() {
    if (run_)
        return -1;
    // Set before the thread exists, because ThreadBody tests it first and would leave at once on
    // false. A failed start takes it back, so that a later call can try again.
    run_ = true;
    if (FishEye::CreateThread([this] { ThreadBody(); }, &thread_, 0) != 0) {
        run_ = false;
        return -1;
    }
    return 0;
}

int CFishEyeCtrl::MouseReleaseThreadDeInit() {
    if (!run_)
        return -1;
    // Cleared before the wait, or the loop would not end. The thread notices it after its current
    // step or sleep, which lasts at most about 100 ms.
    run_ = false;
    return FishEye::WaitExitThread(&thread_);
}

void CFishEyeCtrl::ThreadBody() {
    while (run_) {
        if (!inertia_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        try {
            while (run_ && InertiaStep())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } catch (const std::exception&) {
            inertia_ = false;  // a failed round ends; the thread goes on
        }
    }
}

// A round notes its starting speed and direction, then loses a hundredth of that speed per step. A
// release after a 20-pixel step gives speed 2 and countdown 100: the first step turns the view by
// 1.98, the next by 1.96, and the whole round by about 99 degrees.
bool CFishEyeCtrl::InertiaStep() {
    if (!inertia_)
        return false;
    if (!round_started_) {
        jtFISHEYE_ATTR_S a{};
        owner_->fishGetParam(&a);
        const uint32_t sel = sel_view_;
        const bool model2 = sel < fisheye::kMaxViews && a.stView[sel].eModel == 2;
        round_s0_ = speed_;
        round_sign_ = dx_ > 0 ? 1.0f : -1.0f;
        // Model 2 pans against the drag in mouseMoveEvent (-360 per view width), while the other
        // models with inertia add 0.2 per pixel. The sign is reversed here so that the view keeps
        // turning the way it was dragged.
        if (model2)
            round_sign_ = -round_sign_;
        round_started_ = true;
    }
    // A new press makes this test fail as well, so the round ends through the reset below and not
    // just when the countdown is spent.
    if (countdown_ > 0 && !pressed_) {
        countdown_ = countdown_ - 1;
        const float next = speed_ - round_s0_ / 100;
        if (countdown_ == 1 && next < 0)
            countdown_ = 0;
        // Repeated float subtraction can end slightly below zero; the floor keeps the last steps
        // from turning the view back.
        speed_ = std::max(0.0f, next);
        jtFISHEYE_ATTR_S a{};
        if (owner_->fishGetParam(&a)) {
            const uint32_t dv = drag_view_;
            // The layout may have changed since the drag, so the index is checked against the
            // record just fetched.
            if (dv < a.u8ViewNum && dv < fisheye::kMaxViews) {
                a.stView[dv].fPan += round_sign_ * speed_;
                owner_->fishSetParam(&a);
            }
        }
        return true;
    }
    dx_ = 0;
    dy_ = 0;
    countdown_ = 0;
    speed_ = 0;
    inertia_ = false;
    round_started_ = false;
    return false;
}

// The lowest matching index wins. On a miss out is left untouched, so it may be read only after a
// true result.
bool CFishEyeCtrl::ViewAt(const jtFISHEYE_ATTR_S& a, float u, float v, int* out) const {
    for (int k = 0; k < a.u8ViewNum && k < fisheye::kMaxViews; ++k)
        if (Contains(a.stView[k], u, v)) {
            *out = k;
            return true;
        }
    return false;
}

// Finds the PTZ view whose outline or marker on the overview lies under the pointer, or -1. With
// nine views a fixed box around the projected view axis is tested; otherwise the pointer becomes a
// direction, is rotated into each view's frame and compared with the field that the zoom leaves.
// Where fields overlap, the lowest index wins.
int CFishEyeCtrl::OutlineHit(const jtFISHEYE_ATTR_S& a, float u, float v) const {
    const int ov = a.u8OverviewView;
    if (ov >= a.u8ViewNum || ov >= fisheye::kMaxViews)
        return -1;
    const jtFISHEYE_VIEW_S& o = a.stView[ov];
    if (o.fRectW <= 0 || o.fRectH <= 0)
        return -1;
    const double x = 2.0 * (u - o.fRectX) / o.fRectW - 1;
    const double g = 2.0 * (v - o.fRectY) / o.fRectH - 1;
    const bool nine = a.u8ViewNum == 9;
    const uint32_t mount = a.eMountMode;
    double lambda = 0, theta = 0, lambda_raw = 0;
    if (a.eOverviewModel == 2) {
        // The azimuth falls by a full turn from the left edge to the right. Values from pi upward
        // are folded down to match the range of atan2: 4.712 at the left edge becomes -1.571. The
        // raw value serves the sine and cosine below, where the turn makes no difference.
        lambda_raw = 4.712389 - 2 * kPiExact * (u - o.fRectX) / o.fRectW;
        lambda = lambda_raw >= kPiExact ? lambda_raw - 6.283185 : lambda_raw;
        const double vp = (v - o.fRectY) / o.fRectH;
        theta = std::asin(mount == 1 ? 1 - vp : vp);
    }
    for (int k = 0; k < a.u8ViewNum && k < fisheye::kMaxViews; ++k) {
        const jtFISHEYE_VIEW_S& pv = a.stView[k];
        if (k == ov || pv.eModel != 0)
            continue;
        const float pan = pv.fPan, tilt = pv.fTilt;
        if (nine) {
            Matrix4f r;
            if (a.eOverviewModel == 1)
                r.InitRotateTransform(pan, tilt, -90);
            else if (a.eOverviewModel == 2)
                r.InitRotateTransform(0, tilt, pan);
            else if (mount >= 2)
                r.InitRotateTransform(pan, tilt, -90);
            else if (mount == 1)
                r.InitRotateTransform(0, tilt, pan);
            else
                r.InitRotateTransform(0, -tilt, 180 - pan);
            const Vector3f c = r.Apply({0, 0, 1});
            bool hit = false;
            if (a.eOverviewModel == 1) {
                // Stretches each latitude to the full width, as the range shader does. The lower
                // bound avoids a division by zero when the axis points along y.
                const double den = std::sqrt(std::max(1e-12, 1.0 - c.y * c.y));
                hit = std::fabs(c.x / den - x) <= 0.125 && std::fabs(c.y + g) <= 0.125;
            } else if (a.eOverviewModel == 2) {
                hit = std::fabs(theta - std::acos(c.z)) <= 0.098174766 &&
                      std::fabs(lambda - std::atan2(c.y, c.x)) <= 0.39269906;
            } else {
                const double phi = std::atan2(-g, x), rr = std::sqrt(g * g + x * x);
                hit = std::fabs(rr * std::cos(phi) - c.x) <= 0.125 && std::fabs(rr * std::sin(phi) - c.y) <= 0.125;
            }
            if (hit)
                return k;
            continue;
        }
        double dx, dy, dz;
        Matrix4f r;
        if (a.eOverviewModel == 1) {
            const double gp = std::asin(-g * 0.8414709848078965), c = std::cos(gp);
            const double rr = std::sqrt(gp * gp + (x * c) * (x * c)), phi = std::atan2(gp, x * c);
            dx = rr * std::cos(phi);
            dy = rr * std::sin(phi);
            dz = std::cos(std::asin(rr));
            r.InitRotateTransformRE(-pan, -tilt, 90);
        } else if (a.eOverviewModel == 2) {
            dx = std::cos(lambda_raw) * std::sin(theta);
            dy = std::sin(lambda_raw) * std::sin(theta);
            dz = std::cos(theta);
            r.InitRotateTransformRE(0, -tilt, -pan);
        } else {
            // asin gives NaN once rr exceeds 1, and the finite test below turns that into a miss.
            // A corner at x = g = 1 has rr of about 1.41.
            const double phi = std::atan2(-g, x), rr = std::sqrt(g * g + x * x);
            dx = rr * std::cos(phi);
            dy = rr * std::sin(phi);
            dz = std::cos(std::asin(rr));
            if (mount >= 2)
                r.InitRotateTransformRE(-pan, -tilt, 90);
            else if (mount == 1)
                r.InitRotateTransformRE(0, -tilt, -pan);
            else
                r.InitRotateTransformRE(0, 180 - tilt, pan);
        }
        if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz))
            continue;  // the pointer lies outside the picture circle
        const Vector3f od = r.Apply({static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dz)});
        const double rad = std::sqrt(od.x * od.x + od.y * od.y);
        // Drops directions behind the view, whose tangent would look like a hit in front, and
        // radii that asin cannot take.
        if (rad > 1 || od.z <= 0)
            continue;
        const double phi = std::atan2(od.y, od.x), t = std::tan(std::asin(rad));
        // Half the field at zoom 1 is a tangent of 0.5, about 26.6 degrees off the axis; at zoom 4
        // it is 0.125, about 7.1 degrees.
        const double lim = 0.5 / (pv.fZoom > 0 ? pv.fZoom : 1);
        if (std::fabs(std::cos(phi) * t) <= lim && std::fabs(std::sin(phi) * t) <= lim)
            return k;
    }
    return -1;
}

void CFishEyeCtrl::mousePressEvent(const wzFISHEYE_CTRL_INFO_S& e) {
    if (!e.bPressed) {
        pressed_ = false;
        return;
    }
    jtFISHEYE_ATTR_S a{};
    if (!owner_->fishGetParam(&a))
        return;
    // The first move measures its step from the press point.
    last_x_ = e.fX;
    last_y_ = e.fY;
    pressed_ = true;
    const int full = FullView(a);
    // A maximised view covers the window, so the view rectangles are not searched. This path
    // leaves the range display and the touch time as they were.
    if (full >= 0) {
        sel_view_ = drag_view_ = static_cast<uint32_t>(full);
        return;
    }
    jtFISHEYE_INITANGLE_S init{};
    owner_->fishGetInitAngle(&init);
    // While the init angle is being set, a press counts only inside its picture, and the view
    // selection stays as it is.
    if (init.u8State) {
        if (!(e.fX >= init.fX && e.fX < init.fX + init.fW && e.fY >= init.fY && e.fY < init.fY + init.fH))
            pressed_ = false;
    } else if (e.fWinW > 0 && e.fWinH > 0) {
        // Window pixels count down from the top, view rectangles count up from the bottom: fY = 0
        // gives v = 1.
        const float u = e.fX / e.fWinW, v = 1 - e.fY / e.fWinH;
        int k;
        // A press outside the views keeps the former selection.
        if (ViewAt(a, u, v, &k))
            sel_view_ = static_cast<uint32_t>(k);
        drag_view_ = sel_view_.load();
        if (a.eOverviewModel != fisheye::kNoOverviewModel && sel_view_ == a.u8OverviewView) {
            const int hit = OutlineHit(a, u, v);
            if (hit >= 0)
                drag_view_ = static_cast<uint32_t>(hit);
        }
    }
    if (pressed_) {
        a.bRangeShow = 1;
        a.u8SelView = static_cast<uint8_t>(drag_view_);
        Stamp(a, owner_->Now());
        owner_->fishSetParam(&a);
    }
}

void CFishEyeCtrl::mouseMoveEvent(const wzFISHEYE_CTRL_INFO_S& e) {
    if (!pressed_)
        return;
    const float X = e.fX, Y = e.fY, W = e.fWinW, H = e.fWinH;
    // These outlive the call: the release takes its speed from adx_, and the inertia round takes
    // its direction from the sign of dx_.
    dx_ = X - last_x_;
    dy_ = Y - last_y_;
    adx_ = std::fabs(dx_);
    ady_ = std::fabs(dy_);
    jtFISHEYE_INITANGLE_S init{};
    owner_->fishGetInitAngle(&init);
    if (init.u8State) {
        if (init.fW > 0) {
            const float cx = init.fX + init.fW / 2, cy = init.fY + init.fH / 2;
            // Both angles are taken around the centre of the picture, with y negated to point
            // upward. Dragging from the right of the centre to straight above it adds 90 degrees.
            const double a0 = std::atan2(-(last_y_ - cy) / init.fW * 2, (last_x_ - cx) / init.fW * 2);
            const double a1 = std::atan2(-(Y - cy) / init.fW * 2, (X - cx) / init.fW * 2);
            init.fAngle += static_cast<float>((a1 - a0) * 180.0 / 3.1415925);
            owner_->fishSetInitAngle(&init);
        }
        dx_ = 0;
        last_x_ = X;
        last_y_ = Y;
        return;
    }
    jtFISHEYE_ATTR_S a{};
    if (!owner_->fishGetParam(&a) || W <= 0 || H <= 0)
        return;
    const uint32_t sel = sel_view_, drag = drag_view_;
    if (sel >= a.u8ViewNum || drag >= a.u8ViewNum || sel >= fisheye::kMaxViews || drag >= fisheye::kMaxViews)
        return;
    const jtFISHEYE_VIEW_S& sv = a.stView[sel];
    jtFISHEYE_VIEW_S& dv = a.stView[drag];
    // The projection comes from the view under the pointer and the change goes to dv, so dragging
    // an outline on the overview turns the PTZ view it belongs to.
    const uint32_t model = sv.eModel, mount = a.eMountMode;
    const float dxv = dx_, dyv = dy_;
    if ((model == 1 || model == 2 || model == 5) && sv.fRectW > 0 && sv.fRectH > 0) {
        float p0, q0, p1, q1;
        // Model 2 measures the pointer as a 0 to 1 fraction of the rectangle, the others as -1 to
        // 1. A quarter of the width changes the pan by -90 in model 2 and by -45 in the plain
        // branch below.
        if (model == 2) {
            p0 = (last_x_ / W - sv.fRectX) / sv.fRectW;
            q0 = -(1 - last_y_ / H - sv.fRectY) / sv.fRectH;
            p1 = (X / W - sv.fRectX) / sv.fRectW;
            q1 = -(1 - Y / H - sv.fRectY) / sv.fRectH;
        } else {
            p0 = 2 * (last_x_ / W - sv.fRectX) / sv.fRectW - 1;
            q0 = -(2 * (1 - last_y_ / H - sv.fRectY) / sv.fRectH - 1);
            p1 = 2 * (X / W - sv.fRectX) / sv.fRectW - 1;
            q1 = -(2 * (1 - Y / H - sv.fRectY) / sv.fRectH - 1);
        }
        if (model == 2) {
            const float dt = (q1 - q0) * 90;
            dv.fTilt += mount == 1 ? dt : -dt;
            dv.fPan += (p1 - p0) * -360;
        } else if (model == 5 && mount <= 1) {
            // Here the picture is a disc: the distance from the centre steers the tilt, 90 degrees
            // from centre to edge, and the angle around it steers the pan.
            dv.fTilt += (std::sqrt(p1 * p1 + q1 * q1) - std::sqrt(p0 * p0 + q0 * q0)) * 90;
            const float dang = static_cast<float>((std::atan2(q1, p1) - std::atan2(q0, p0)) * 180.0 / kPiExact);
            dv.fPan += mount == 1 ? dang : -dang;
        } else {
            dv.fPan -= (p1 - p0) * 90;
            dv.fTilt += (q1 - q0) * 90;
        }
    } else if (model == 0 || model == 3 || model == 4) {
        dv.fPan += 0.2f * dxv;
        if (mount <= 1) {
            // In model 3 a sideways step of more than 20 pixels (0.2 * 20 = 4) leaves the tilt
            // alone, so a quick sweep stays level.
            if (!(model == 3 && 0.2f * std::fabs(dxv) > 4))
                dv.fTilt += 0.2f * dyv;
        } else if (model == 4) {
            dv.fTilt += 0.2f * dyv;
        } else {
            dv.fTilt -= 0.2f * dyv;
        }
    }
    last_x_ = X;
    last_y_ = Y;
    a.bRangeShow = 1;
    a.u8SelView = static_cast<uint8_t>(drag);
    Stamp(a, owner_->Now());
    owner_->fishSetParam(&a);
}

void CFishEyeCtrl::mouseReleaseEvent(const wzFISHEYE_CTRL_INFO_S&) {
    pressed_ = false;
    speed_ = 0.1f * adx_;
    countdown_ = 100;
    jtFISHEYE_ATTR_S a{};
    if (!owner_->fishGetParam(&a))
        return;
    const uint32_t sel = sel_view_;
    if (sel >= fisheye::kMaxViews)
        return;
    const uint32_t m = a.stView[sel].eModel;
    // Raised last, after pressed_ is down and speed and countdown are set, because the thread
    // starts a round on this flag and a press would end it at once.
    if (adx_ >= 2 && (m == 0 || m == 2 || m == 3 || m == 4))
        inertia_ = true;
}

void CFishEyeCtrl::wheelEvent(const wzFISHEYE_CTRL_INFO_S& e) {
    jtFISHEYE_ATTR_S a{};
    if (!owner_->fishGetParam(&a))
        return;
    int v = FullView(a);
    if (v < 0)
        v = static_cast<int>(drag_view_.load());
    if (v >= a.u8ViewNum || v >= fisheye::kMaxViews)
        return;
    // fWheel is a factor, so 1 changes nothing and 1.1 takes a zoom of 2 to 2.2.
    a.stView[v].fZoom *= e.fWheel;
    owner_->fishSetParam(&a);
}

void CFishEyeCtrl::mouseDoubleClickEvent(const wzFISHEYE_CTRL_INFO_S& e) {
    if (!e.bDoubleClick || e.fWinW <= 0 || e.fWinH <= 0)
        return;
    jtFISHEYE_ATTR_S at{};
    if (!owner_->fishGetParam(&at) || at.u8ViewNum == 0)
        return;
    const double W = e.fWinW, H = e.fWinH, X = e.fX, Y = e.fY;
    // a and b run from -1 to 1 with b upward. al is measured from the vertical through the window
    // centre, al2 from the bottom centre.
    const double a = 2 * X / W - 1, b = 2 * (1 - Y / H) - 1;
    const double r = std::sqrt(a * a + b * b), al = std::atan2(a, b), al2 = std::atan2(a, b + 1);
    jtFISHEYE_VIEW_S& v0 = at.stView[0];
    if (v0.eModel == 4) {
        v0.bFull = 1;
        // Both ends start equal, so the animation differs only in the pan, tilt and zoom set on
        // stTo below.
        at.stFrom = at.stTo = v0;
        const float pan = v0.fPan, tilt = v0.fTilt, zoom = v0.fZoom;
        jtFISHEYE_VIEW_S& to = at.stTo;
        const auto out = [&](float p) {
            to.fPan = p;
            to.fTilt = 0;
            to.fZoom = 1;
        };
        switch (at.eMountMode) {
        case 0:
            if (zoom != 1 || tilt != 0) {
                // Goes back to a pan a whole number of turns from zero, without unwinding them
                // all: 450 returns to 360.
                out(pan - static_cast<float>(static_cast<int>(pan) % 360));
            } else {
                to.fZoom = 4;
                // A click at the middle of the right edge has r = 1 and al = 90 degrees, so the
                // tilt grows by 55 and the pan falls by 90.
                to.fTilt = static_cast<float>(tilt + 55 * r);
                to.fPan = static_cast<float>(Mod360(al / -kPiExact * 180 + pan));
            }
            break;
        case 1:
            if (zoom != 1 || tilt != 0) {
                out(pan - static_cast<float>(static_cast<int>(pan) % 360));
            } else {
                to.fZoom = 4;
                to.fTilt = static_cast<float>(tilt - 55 * r);
                to.fPan = static_cast<float>(Mod360((kPiExact - al) / kPiExact * -180 + pan));
            }
            break;
        case 3:
            if (zoom != 1) {
                out(0);
            } else {
                to.fZoom = 4;
                // Distance counts from the bottom centre, so a click at the top centre adds 20 to
                // the tilt.
                to.fTilt = static_cast<float>(tilt + 10 * std::sqrt((b + 1) * (b + 1) + a * a));
                to.fPan = static_cast<float>(Mod360(al2 / -kPiExact * 180 + pan));
            }
            break;
        default:
            if (zoom != 1 || tilt != 0 || pan != 0) {
                out(0);
            } else {
                to.fZoom = 4;
                to.fPan = static_cast<float>(pan - 55 * a);
                to.fTilt = static_cast<float>(tilt + 55 * b);
            }
            break;
        }
        owner_->fishSetParam(&at);
        return;
    }
    const int full = FullView(at);
    // A maximised view is restored wherever the click lands.
    if (full >= 0) {
        at.stView[full].bFull = 0;
    } else {
        int k;
        if (!ViewAt(at, static_cast<float>(X / W), static_cast<float>(1 - Y / H), &k))
            return;
        at.stView[k].bFull = 1;
    }
    owner_->fishSetParam(&at);
}

void CFishEyeCtrl::ptzEvent(const jtFISH_MOVE_S& move) {
    jtFISHEYE_ATTR_S a{};
    if (!owner_->fishGetParam(&a))
        return;
    const uint32_t sel = sel_view_;
    a.u8CurView = static_cast<uint8_t>(sel);
    // Saved because the assignment below replaces the whole move, including the cruise view.
    const uint8_t running_cruise = a.stMove.u8CruiseView;
    a.stMove = move;
    // 9 means the selected view. The field counts from one, so view 0 becomes 1, while 0 also
    // clears the cruise view.
    if (a.stMove.u8PtzView == 9)
        a.stMove.u8PtzView = static_cast<uint8_t>(sel + 1);
    a.stMove.u8CruiseView = a.stMove.u8PtzView == 0 ? 0 : running_cruise;
    a.stMove.bPressed = inertia_ ? 1 : 0;
    owner_->fishSetParam(&a);
}

void CFishEyeCtrl::SelectFishEyeType(const wzFISHEYE_CTRL_INFO_S& e) {
    adx_ = 0;
    mouseSpeedClear();
    owner_->fishSetMode(static_cast<int>(e.u32CombType));
}

// inertia_ may stay set; the next InertiaStep then finds the countdown at zero and resets the
// round.
void CFishEyeCtrl::mouseSpeedClear() {
    adx_ = 0;
    countdown_ = 0;
    speed_ = 0;
}
