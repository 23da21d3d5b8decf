/*
 * Keeps one parameter record per fisheye layout type, moves the views of the current layout from
 * frame to frame and hands that record to a drawer. Each frame goes through fishCorrect, which
 * stores the draw area, applies pending moves under the limits and then draws or only advances the
 * animation. A second, separate cruise is switched by fishSetCruise, paused by fishSetSleep and
 * advanced by fishCorrectMatrix. The setters, getters and frame methods share the records under
 * lock_, while Current, ApplyLimits, PanStep and ControlMove expect their caller to hold it. A
 * layout must be chosen through fishCorrectInit or fishSetMode before a current record exists.
 */
#include "FishCorrect.h"

#include "FishEyeCtrl.h"
#include "FishTransform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
constexpr float kPi = 3.1415925f;

float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Returns a minus b. The microsecond part may be negative and then borrows from the seconds: 5.1 s
// minus 3.9 s gives 2 + (-0.8) = 1.2.
double Seconds(const timeval& a, const timeval& b) {
    return static_cast<double>(a.tv_sec - b.tv_sec) + static_cast<double>(a.tv_usec - b.tv_usec) / 1e6;
}

bool IsFlipType(int t) { return t == 0 || t == 13 || t == 25 || t == 33; }

// The automatic-panning step of the cruise of model-4 views in mounts 2 and 3 is one value for
// the whole process.
float g_cruise_step = 0.2f;
}  // namespace

// The controller receives a pointer to this object, so it is created after the model table and the
// records are filled. The drawer may be null; fishCorrect then advances the state without drawing.
CFishCorrect::CFishCorrect(std::unique_ptr<FishDrawer> drawer, Clock clock, bool start_inertia)
    : clock_(std::move(clock)), drawer_(std::move(drawer)) {
    fishCreateModelTable(table_);
    fishParamDefault(attrs_.data());
    ctrl_ = std::make_unique<CFishEyeCtrl>(this, start_inertia);
}

CFishCorrect::~CFishCorrect() {
    ctrl_.reset();  // stops the inertia thread before the records go
    drawer_.reset();
}

// The layout switch, frame and pause times all come from here, so an injected clock drives both
// the one-second hold after a switch and the cruise pause.
timeval CFishCorrect::Now() const {
    if (clock_)
        return clock_();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

// Fills kCombTypes records, so attrs must have room for that many. The per-model counts of the
// table are expanded in ascending model order, which puts model 0 views first and the highest
// model last; the rectangles, angle steps and overview choice below rely on that order. Three
// views of model 0 and one of model 5, for example, become views 0 to 2 and view 3.
void CFishCorrect::fishParamDefault(jtFISHEYE_ATTR_S* attrs) {
    fisheye::ModelTable table{};
    fishCreateModelTable(table);
    for (int t = 0; t < fisheye::kCombTypes; ++t) {
        jtFISHEYE_ATTR_S& a = attrs[t];
        std::memset(&a, 0, sizeof a);
        a.eCombType = static_cast<uint32_t>(t);
        a.eMountMode = fishCombType2MountMode(t);
        int n = 0;
        for (int m = 0; m < fisheye::kModels; ++m)
            for (int c = 0; c < table[static_cast<size_t>(t)][static_cast<size_t>(m)] && n < fisheye::kMaxViews; ++c)
                a.stView[n++].eModel = static_cast<uint32_t>(m);
        a.u8ViewNum = static_cast<uint8_t>(n);
        auto rect = [&](int k, float x, float y, float w, float h) {
            a.stView[k].fRectX = x;
            a.stView[k].fRectY = y;
            a.stView[k].fRectW = w;
            a.stView[k].fRectH = h;
        };
        auto swap_rects = [&](int i, int j) {
            jtFISHEYE_VIEW_S& p = a.stView[i];
            jtFISHEYE_VIEW_S& q = a.stView[j];
            std::swap(p.fRectX, q.fRectX);
            std::swap(p.fRectY, q.fRectY);
            std::swap(p.fRectW, q.fRectW);
            std::swap(p.fRectH, q.fRectH);
        };
        float d = 0;
        if (n == 2) {
            // Type 5 puts its two views side by side, other two-view types stack them. The extra
            // 0.002 makes neighbours overlap slightly: the left view spans 0 to 0.502 while the
            // right one starts at 0.5.
            const int cols = t == 5 ? 2 : 1, rows = t == 5 ? 1 : 2;
            for (int k = 0; k < 2; ++k) {
                const int col = k % cols, row = k / cols;
                rect(k, static_cast<float>(col) / cols, static_cast<float>(row) / rows, 1.0f / cols + 0.002f,
                     1.0f / rows + 0.002f);
            }
            d = 180;
        } else if (n == 4) {
            const float xs[4] = {0, 0.5f, 0, 0.5f}, ys[4] = {0, 0, 0.5f, 0.5f};
            for (int k = 0; k < 4; ++k)
                rect(k, xs[k], ys[k], 0.502f, 0.502f);
            // The last view tells whether all four views are of model 0, giving 90 degrees between
            // them, or at most three are, giving 120.
            d = a.stView[3].eModel == 0 ? 90.0f : 120.0f;
        } else if (n == 7) {
            rect(0, 0, 0, 1, 0.34f);
            for (int k = 1; k <= 6; ++k)
                rect(k, static_cast<float>((k - 1) % 3) / 3.0f, k <= 3 ? 0.34f : 0.67f, 0.33533334f, 0.332f);
            // The last view, with the highest model number, takes the full-width strip at the top,
            // and view 0 moves to the bottom right cell.
            swap_rects(0, 6);
            d = 60;
        } else if (n == 9) {
            for (int k = 0; k < 9; ++k)
                rect(k, static_cast<float>(k % 3) / 3.0f, static_cast<float>(k / 3) / 3.0f, 0.33533334f,
                     0.33533334f);
            // Puts the last view in the centre cell and view 4 in the bottom right one, so the
            // first eight views surround it, 45 degrees apart.
            swap_rects(4, 8);
            d = 45;
        } else {
            rect(0, 0, 0, 1.002f, 1.002f);
        }
        const bool has_ptz = table[static_cast<size_t>(t)][0] > 0;
        int g = 0;
        for (int k = 0; k < n; ++k) {
            jtFISHEYE_VIEW_S& v = a.stView[k];
            if (v.eModel != 0) {
                v.fPan = 0;
                v.fTilt = 0;
                v.fZoom = 1;
            } else {
                // Spreads the model 0 views evenly, starting half a step before zero: with d = 90
                // the angles are -45, 45, 135 and 225. Only model 0 views advance g, so other
                // views leave no gap in the circle.
                const float ang = static_cast<float>(g) * d - d / 2;
                ++g;
                if (a.eMountMode <= 1) {
                    v.fPan = ang;
                    v.fTilt = 30;
                } else {
                    // In these mounts pan and tilt are a point on a circle of radius 30 rather
                    // than a direction and a fixed tilt. An angle of -45 gives a pan of about
                    // -21.2 and a tilt of about 21.2.
                    v.fPan = 30.0f * std::sin(ang * kPi / 180.0f);
                    v.fTilt = 30.0f * std::cos(ang * kPi / 180.0f);
                }
                v.fZoom = 1;
            }
            // Each view overwrites the overview view and model, so the last view of the layout
            // decides them. A layout with model 0 views only ends with the "no overview" values
            // and bOverview still 0.
            if (has_ptz) {
                const auto set_overview = [&](uint32_t program, uint32_t model) {
                    a.bOverview = 1;
                    a.u8OverviewView = static_cast<uint8_t>(k);
                    a.u32RangeProgram = program;
                    a.eOverviewModel = model;
                };
                if (v.eModel == 5)
                    set_overview(1, 5);
                else if (v.eModel == 2)
                    set_overview(2, 2);
                else if (v.eModel == 1)
                    set_overview(3, 1);
                else {
                    a.u8OverviewView = fisheye::kNoOverviewView;
                    a.eOverviewModel = fisheye::kNoOverviewModel;
                }
            }
            const bool mount1 = a.eMountMode == 1;
            switch (v.eModel) {
            case 1: case 4: case 5: v.fBaseAngle = 180; break;
            case 0: case 2: v.fBaseAngle = mount1 ? 0.0f : 180.0f; break;
            case 3: v.fBaseAngle = mount1 ? 30.0f : 210.0f; break;
            default: v.fBaseAngle = 0; break;
            }
            if (v.eModel <= 5) {
                const bool wide = v.eModel == 3;
                v.fOrtho[0] = wide ? -1.5f : -1.0f;
                v.fOrtho[1] = wide ? 1.5f : 1.0f;
                v.fOrtho[2] = wide ? -1.4f : -1.0f;
                v.fOrtho[3] = wide ? 1.4f : 1.0f;
                v.fNearFar[0] = -10;
                v.fNearFar[1] = 100;
            }
        }
    }
}

// Null until a valid layout type is set. The pointer leads into attrs_, so use it only while
// holding lock_.
jtFISHEYE_ATTR_S* CFishCorrect::Current() {
    if (cur_type_ < 0 || cur_type_ >= fisheye::kCombTypes)
        return nullptr;
    return &attrs_[static_cast<size_t>(cur_type_)];
}

// A null para keeps the intrinsics already held. The initial angle is taken from them each time,
// replacing one set through fishSetInitAngle. The result of Build is only remembered: while it is
// false, fishCorrect runs without drawing.
bool CFishCorrect::fishCorrectInit(const jtFISH_INTRIC_PARA_S* para, int type) {
    if (para)
        intric_ = *para;
    {
        std::lock_guard<std::mutex> g(lock_);
        cur_type_ = type;
        flip_ = IsFlipType(type);
        cur_mount_ = fishCombType2MountMode(type);
        init_angle_.fAngle = intric_.f[3];
    }
    if (drawer_)
        drawer_built_ = drawer_->Build(intric_);
    return true;
}

bool CFishCorrect::fishSetMode(int type) {
    std::lock_guard<std::mutex> g(lock_);
    last_switch_ = frame_time_ = Now();
    // The old mount and type must be saved before they are overwritten, since the morph test below
    // compares both sides of the switch.
    prev_mount_ = cur_mount_;
    prev_type_ = cur_type_;
    cur_type_ = type;
    cur_mount_ = fishCombType2MountMode(type);
    if (prev_type_ != cur_type_) {
        cruise_ = false;
        cruise_view_ = 0;
        jtFISHEYE_ATTR_S* now = Current();
        jtFISHEYE_ATTR_S* old = prev_type_ >= 0 && prev_type_ < fisheye::kCombTypes
                                    ? &attrs_[static_cast<size_t>(prev_type_)] : nullptr;
        // Clears the moves in both records, so that neither the new layout nor the old one, when
        // it is chosen again, resumes an earlier pan or PTZ command.
        for (jtFISHEYE_ATTR_S* r : {now, old})
            if (r) {
                r->stMove.u8CruiseView = 0;
                r->stMove.u8PtzView = 0;
            }
        // Runs with lock_ held, and std::mutex is not recursive, so SetSelectedView must not call
        // back into a method here that takes it.
        if (ctrl_)
            ctrl_->SetSelectedView(0);
        // A morph is prepared only between two single-view layouts of the same mount with
        // different models, and not from or to types 4 and 17. It runs from the old view as it
        // stands to the new view with pan and tilt 0 and zoom 1.
        if (now && old && prev_mount_ == cur_mount_ && old->u8ViewNum == 1 && now->u8ViewNum == 1 &&
            old->stView[0].eModel != now->stView[0].eModel && prev_type_ != 4 && prev_type_ != 17 &&
            cur_type_ != 4 && cur_type_ != 17) {
            now->bMorphRun = 1;
            now->bMorphStart = 1;
            now->stFrom = old->stView[0];
            now->stTo = now->stView[0];
            now->stTo.fPan = 0;
            now->stTo.fTilt = 0;
            now->stTo.fZoom = 1;
            now->fMorph = 0;
        }
    }
    flip_ = IsFlipType(type);
    return true;
}

bool CFishCorrect::fishGetParam(jtFISHEYE_ATTR_S* out) {
    if (!out)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const jtFISHEYE_ATTR_S* cur = Current();
    if (!cur)
        return false;
    *out = *cur;
    return true;
}

// Corrects the record in place, view by view, and returns true in every case. The caller holds
// lock_ because the model 5 range depends on area_.
bool CFishCorrect::ApplyLimits(jtFISHEYE_ATTR_S& r) const {
    const bool ptz_mount = r.eMountMode >= 2;
    const int n = std::min<int>(r.u8ViewNum, fisheye::kMaxViews);
    for (int k = 0; k < n; ++k) {
        jtFISHEYE_VIEW_S& v = r.stView[k];
        // Allowed distance from the centre for model 4, growing with zoom: 30 at zoom 1, 42.5 at
        // 2.5 and 55 at 4.
        const float c = (v.fZoom - 1) / 3 * 25 + 30;
        switch (v.eModel) {
        case 0:
            if (ptz_mount) {
                // 3025 is 55 squared. A point outside that circle is pulled back to the rim in the
                // same direction: pan 60 and tilt 80, at distance 100, become 33 and 44.
                if (v.fPan * v.fPan + v.fTilt * v.fTilt > 3025) {
                    const float ang = std::atan2(v.fTilt, v.fPan);
                    v.fPan = 55 * std::cos(ang);
                    v.fTilt = 55 * std::sin(ang);
                }
            } else {
                v.fTilt = Clamp(v.fTilt, 1, 55);
            }
            break;
        case 1:
            v.fPan = v.fTilt = 0;
            v.fZoom = 1;
            break;
        case 2:
            v.fTilt = 0;
            v.fZoom = 1;
            // Model 2 keeps its pan only in these four layout types; elsewhere it is reset on
            // every call.
            if (!(r.eCombType == 3 || r.eCombType == 4 || r.eCombType == 16 || r.eCombType == 17))
                v.fPan = 0;
            break;
        case 3:
            v.fTilt = Clamp(v.fTilt, -40, 0);
            break;
        case 4:
            // bFull is a one-time request to restart the morph from view 0. It is cleared in the
            // view and in both end points; stFrom needs its own reset because it was copied while
            // the flag could still be set.
            if (v.bFull) {
                r.fMorph = 0;
                r.bMorphStart = 0;
                r.bMorphRun = 1;
                r.stFrom = r.stView[0];
                v.bFull = 0;
                r.stFrom.bFull = 0;
                r.stTo.bFull = 0;
            }
            if (ptz_mount) {
                const float len = std::sqrt(v.fPan * v.fPan + v.fTilt * v.fTilt);
                if (len > c) {
                    const float ang = std::atan2(v.fTilt, v.fPan);
                    v.fPan = c * std::cos(ang);
                    v.fTilt = c * std::sin(ang);
                }
            } else if (r.eMountMode == 0) {
                v.fTilt = Clamp(v.fTilt, 0, c);
            } else {
                v.fTilt = Clamp(v.fTilt, -c, 0);
            }
            break;
        default:
            break;
        }
        switch (v.eModel) {
        case 0: case 2: case 3: case 4:
            v.fZoom = Clamp(v.fZoom, 1, 4);
            break;
        case 5: {
            v.fZoom = Clamp(v.fZoom, 1, 4);
            // The zoom must be clamped first, as the range is derived from it. An area 1920 wide
            // at zoom 1.5 allows a pan of -960 to 960, and zoom 1 allows none, so the picture
            // returns to the origin.
            const float w = static_cast<float>(area_.width) * (v.fZoom - 1);
            const float h = static_cast<float>(area_.height) * (v.fZoom - 1);
            v.fPan = Clamp(v.fPan, -w, w);
            v.fTilt = Clamp(v.fTilt, -h, h);
            break;
        }
        default:
            v.fZoom = 1;
            break;
        }
    }
    return true;
}

// Changes the views of the current layout but never the layout itself: type, mount and view count
// must match the stored record. The limits are applied to a copy, so the caller's record stays as
// passed.
bool CFishCorrect::fishSetParam(const jtFISHEYE_ATTR_S* in) {
    if (!in)
        return false;
    std::unique_lock<std::mutex> g(lock_);
    jtFISHEYE_ATTR_S* cur = Current();
    if (!cur || static_cast<int>(in->eCombType) != cur_type_ || in->eMountMode != cur->eMountMode ||
        in->u8ViewNum != cur->u8ViewNum) {
        g.unlock();
        std::printf("fishSetParam Illegal Parameter Set!\n");
        return false;
    }
    jtFISHEYE_ATTR_S rec = *in;
    ApplyLimits(rec);
    *cur = rec;
    return true;
}

void CFishCorrect::fishGetAttrAll(jtFISHEYE_ATTR_S* out) {
    if (!out) {
        std::printf("fishGetAttrAll Error %p\n", static_cast<void*>(out));
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (const jtFISHEYE_ATTR_S* cur = Current()) {
        *out = *cur;
    } else {
        // No layout chosen: a record of type "none", which a later look-up ignores.
        std::memset(out, 0, sizeof *out);
        out->eCombType = fisheye::kCombNone;
        out->eMountMode = fisheye::kMountInvalid;
    }
}

// Unlike fishSetParam, this can fill the record of a layout that is not current, and it stores the
// values as given, without applying limits. A type out of range is ignored.
void CFishCorrect::fishSetAttrAll(const jtFISHEYE_ATTR_S* in, int type) {
    if (!in) {
        std::printf("fishSetAttrAll Error %p\n", static_cast<const void*>(in));
        return;
    }
    if (type < 0 || type >= fisheye::kCombTypes)
        return;
    std::lock_guard<std::mutex> g(lock_);
    attrs_[static_cast<size_t>(type)] = *in;
}

bool CFishCorrect::fishSetInitAngle(const jtFISHEYE_INITANGLE_S* a) {
    if (!a)
        return false;
    if (a->fX < 0 || a->fY < 0 || a->fW < 0 || a->fH < 0) {
        std::printf("Set InitAngle Illegal Para!(x,y,w,h)->(%f,%f,%f,%f)\n", static_cast<double>(a->fX),
                    static_cast<double>(a->fY), static_cast<double>(a->fW), static_cast<double>(a->fH));
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    // Only mounts 2 and 3 accept a new fAngle. In other mounts the rectangle and state are
    // replaced and the angle already held is kept.
    if (cur_mount_ == 2 || cur_mount_ == 3) {
        init_angle_ = *a;
    } else {
        const float keep = init_angle_.fAngle;
        init_angle_ = *a;
        init_angle_.fAngle = keep;
    }
    return true;
}

void CFishCorrect::fishGetInitAngle(jtFISHEYE_INITANGLE_S* out) {
    if (!out)
        return;
    std::lock_guard<std::mutex> g(lock_);
    *out = init_angle_;
}

void CFishCorrect::fishGetEglInfo(FishDrawArea* out) {
    if (!out)
        return;
    std::lock_guard<std::mutex> g(lock_);
    *out = area_;
}

// cruise_changed_ receives the previous value of cruise_, so it is true only if cruise was already
// on; fishCorrectMatrix needs that to move the cruise to another view. A zero sleep_len_ lets a
// running pause end at its next check.
void CFishCorrect::fishSetCruise(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    sleep_len_ = 0;
    cruise_changed_ = cruise_;
    cruise_view_ = sel_view_;
    cruise_ = on;
}

// Pauses the cruise for three seconds, and a repeated call starts the time again. Ignored unless
// the selected view is the cruising one.
void CFishCorrect::fishSetSleep() {
    std::lock_guard<std::mutex> g(lock_);
    if (sel_view_ != cruise_view_)
        return;
    sleep_len_ = 3;
    sleep_ = true;
    sleep_start_ = Now();
}

void CFishCorrect::fishSetRenderWindow(int32_t w, int32_t h) {
    std::lock_guard<std::mutex> g(lock_);
    win_w_ = w;
    win_h_ = h;
}

// Sets only the size, and lasts until the next fishCorrect replaces the whole area with its range.
void CFishCorrect::SetDrawArea(int32_t w, int32_t h) {
    std::lock_guard<std::mutex> g(lock_);
    area_.width = w;
    area_.height = h;
}

int CFishCorrect::fishGetChnNums() {
    std::lock_guard<std::mutex> g(lock_);
    const jtFISHEYE_ATTR_S* cur = Current();
    return cur ? cur->u8ViewNum : 0;
}

int CFishCorrect::fishGetSelectScreenNum() {
    std::lock_guard<std::mutex> g(lock_);
    const jtFISHEYE_ATTR_S* cur = Current();
    return cur ? cur->u8SelView : 0;
}

// Restarts the one-second hold that ControlMove applies to automatic panning, without changing the
// layout.
void CFishCorrect::TouchLayoutSwitchTime() {
    std::lock_guard<std::mutex> g(lock_);
    last_switch_ = Now();
}

// Moves one view by the record's own step. The step is held by reference, so a reversed direction
// persists into later frames. View 0 decides whether the model 4 rule applies, whichever view is
// moved.
void CFishCorrect::PanStep(jtFISHEYE_ATTR_S& a, int vi, float radius_div) {
    if (vi < 0 || vi >= a.u8ViewNum || vi >= fisheye::kMaxViews)
        return;
    jtFISHEYE_VIEW_S& v = a.stView[vi];
    const uint32_t main_model = a.stView[0].eModel;
    float& step = a.stMove.fStep;
    const bool ptz_mount = a.eMountMode >= 2;
    if (main_model == 4) {
        if (ptz_mount) {
            const float c = (v.fZoom - 1) / radius_div * 25 + 30;
            // Half the width of the circle at the current tilt. At zoom 1 the radius is 30, so a
            // tilt of 18 turns the pan round at -24 and 24. The maximum with 0 keeps the root
            // valid when the tilt exceeds the radius.
            const float r = std::sqrt(std::max(0.0f, c * c - v.fTilt * v.fTilt));
            if (v.fPan <= -r)
                step = std::fabs(step);
            else if (v.fPan >= r)
                step = -std::fabs(step);
        }
        v.fPan += step;
    } else if (v.eModel == 0) {
        if (ptz_mount) {
            if (v.fPan <= -55)
                step = std::fabs(step);
            else if (v.fPan >= 55)
                step = -std::fabs(step);
        }
        v.fPan += step;
    } else if (main_model == 2 || main_model == 3 || main_model == 8) {
        v.fPan += step;
    }
}

// Runs automatic panning first, then the PTZ command. Both view numbers count from 1, with 0
// meaning none. A known command is not cleared here, so it repeats each frame until u8PtzView is
// reset.
void CFishCorrect::ControlMove(jtFISHEYE_ATTR_S& a, float seconds) {
    jtFISH_MOVE_S& m = a.stMove;
    if (m.u8CruiseView >= 1) {
        m.bPressed = ctrl_ && ctrl_->InertiaActive() ? 1 : 0;
        // Automatic panning waits while inertia is moving the picture and, for the current view,
        // during the first second after a layout switch.
        const bool skip = m.bPressed == 1 || (seconds <= 1 && m.u8CruiseView - 1 == a.u8CurView);
        if (!skip) {
            PanStep(a, m.u8CruiseView - 1, 3.0f);
            ApplyLimits(a);
        }
    }
    if (m.u8PtzView < 1) {
        m.u8PtzView = 0;
        return;
    }
    const int vi = m.u8PtzView - 1;
    if (vi >= a.u8ViewNum || vi >= fisheye::kMaxViews) {
        m.u8PtzView = 0;  // a move for a view the layout lacks
        return;
    }
    jtFISHEYE_VIEW_S& v = a.stView[vi];
    const float s = m.fStep, k = m.fZoomStep;
    switch (m.u32Cmd) {
    case 0: v.fPan -= s; break;
    case 1: v.fPan += s; break;
    case 2: v.fTilt -= s; break;
    case 3: v.fTilt += s; break;
    case 4: v.fPan -= s; v.fTilt -= s; break;
    case 5: v.fPan += s; v.fTilt -= s; break;
    case 6: v.fPan -= s; v.fTilt += s; break;
    case 7: v.fPan += s; v.fTilt += s; break;
    case 8:
        if (k <= 0)
            std::printf("THIS Case The k must larger than 0!\n");
        // Half the zoom step is added per frame, so a step of 0.5 takes zoom 2 to 2.25. The sign
        // check only prints a message, and ApplyLimits below bounds the result.
        v.fZoom += k / 2;
        break;
    case 9:
        if (k >= 0)
            std::printf("THIS Case The k must smaller than 0!\n");
        v.fZoom += k / 2;
        break;
    case 10:
        // Hands the view to the automatic panning at the top, which carries on after the PTZ
        // command has been cleared.
        m.u8CruiseView = m.u8PtzView;
        PanStep(a, vi, 2.5f);
        break;
    default:
        m.u8PtzView = 0;
        std::printf("This PTZ Type is not exist!\n");
        break;
    }
    ApplyLimits(a);
}

void CFishCorrect::StepMotion() {
    std::lock_guard<std::mutex> g(lock_);
    jtFISHEYE_ATTR_S* cur = Current();
    if (!cur)
        return;
    frame_time_ = Now();
    ControlMove(*cur, static_cast<float>(Seconds(frame_time_, last_switch_)));
}

// Advances the cruise set by fishSetCruise, which is separate from the panning in stMove;
// cruise_view_ counts from 0, unlike u8CruiseView.
void CFishCorrect::fishCorrectMatrix() {
    std::lock_guard<std::mutex> g(lock_);
    jtFISHEYE_ATTR_S* a = Current();
    if (!a)
        return;
    // fishSetCruise and fishSetSleep use this copy, so a new selection in the record reaches them
    // only after this method has run.
    sel_view_ = a->u8SelView;
    const int n = std::min<int>(a->u8ViewNum, fisheye::kMaxViews);
    for (int k = 0; k < n; ++k) {
        if (cruise_ && sel_view_ == cruise_view_ && sleep_) {
            slept_ = static_cast<float>(Seconds(Now(), sleep_start_));
            // Returning here leaves every view where it is until the pause is over.
            if (slept_ < sleep_len_)
                return;
            sleep_ = false;
        }
        jtFISHEYE_VIEW_S& v = a->stView[k];
        v.bCruise = (k == cruise_view_) ? (cruise_ ? 1 : 0) : 0;
        // Moves the cruise to a newly selected view, once per fishSetCruise call. The flag of the
        // old view is cleared again because it may have been set just above; without that it would
        // take one more step in this pass.
        if (sel_view_ != cruise_view_ && cruise_changed_ && cruise_) {
            cruise_changed_ = false;
            if (cruise_view_ >= 0 && cruise_view_ < n)
                a->stView[cruise_view_].bCruise = 0;
            cruise_view_ = sel_view_;
            if (cruise_view_ >= 0 && cruise_view_ < n)
                a->stView[cruise_view_].bCruise = 1;
        }
        if (!v.bCruise)
            continue;
        switch (v.eModel) {
        case 0: case 3: v.fPan += 0.5f; break;
        case 2: v.fPan -= 0.5f; break;
        case 4:
            if (a->eMountMode <= 1) {
                v.fPan += 0.2f;
            } else {
                // Sweeps along the pan axis through the centre. The distance is folded into the
                // pan, so -3 and 4 become -5 and 0. At zoom 2.5 the limit is 27.5: a pan of 27.6
                // reverses the step, while one beyond 27.9, as after zooming out, returns to the
                // centre. The 0.4 margin is wider than the 0.2 step, so a normal overshoot
                // reverses instead of jumping.
                const float c = (v.fZoom - 1) / 3 * 55;
                const float len = std::sqrt(v.fPan * v.fPan + v.fTilt * v.fTilt);
                const float sign = v.fPan < 0 ? -1.0f : 1.0f;
                v.fPan = sign * len;
                v.fTilt = 0;
                if (std::fabs(v.fPan) > c + 0.4f) {
                    v.fPan = 0;
                    v.fTilt = 0;
                } else if (std::fabs(v.fPan) > c) {
                    g_cruise_step = -g_cruise_step;
                }
                if (v.fZoom != 1.0f)
                    v.fPan += g_cruise_step;
            }
            break;
        default:
            break;
        }
    }
}

// The image argument is not read; the drawer gets its picture through SetSource. Returns false
// only without a range or a current layout.
bool CFishCorrect::fishCorrect(jtIMAGE_S*, jtFISH_OUT_INFO_S* out, const jtFISH_RENDER_RANGE_S* range) {
    if (!range)
        return false;
    {
        std::lock_guard<std::mutex> g(lock_);
        area_.width = static_cast<int32_t>(range->width);
        area_.height = static_cast<int32_t>(range->height);
        area_.x = static_cast<int32_t>(range->x);
        area_.y = static_cast<int32_t>(range->y);
    }
    // StepMotion takes lock_ itself, so it has to run between the two locked sections; inside
    // either one it would deadlock. The record is looked up again afterwards because the layout
    // may change in between.
    StepMotion();
    std::lock_guard<std::mutex> g(lock_);
    jtFISHEYE_ATTR_S* cur = Current();
    if (!cur)
        return false;
    if (!drawer_ || !drawer_built_) {
        // Without drawing the frame still advances the outline time-out and the animation.
        if (!flip_ && !init_angle_.u8State)
            fishFramePass(*cur, frame_time_, cur_mount_, init_angle_.fAngle, nullptr);
        return true;
    }
    if (flip_)
        drawer_->Flip(area_, *cur, out);
    else
        drawer_->Render(area_, frame_time_, *cur, init_angle_, out);
    return true;
}

// Passes the textures and the read framebuffer on for the following fishCorrect, and does nothing
// without a drawer. lock_ is not taken, so call it from the thread that draws.
void CFishCorrect::SetSource(unsigned y, unsigned u, unsigned v, unsigned read_fbo) {
    if (!drawer_)
        return;
    drawer_->SetSourceTextures(y, u, v);
    drawer_->SetReadFramebuffer(read_fbo);
}
