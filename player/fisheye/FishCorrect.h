// The fish-eye correction model: the 41 layouts with their attribute records, the limits that keep
// a record in range, the per-frame motion (PTZ moves, automatic panning), the layout-switch
// animation and the lens init angle. Drawing is delegated to a FishDrawer.
#pragma once

#include "FishDrawer.h"
#include "FishModelTable.h"
#include "fish_types.h"

#include <sys/time.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>

class CFishEyeCtrl;

class CFishCorrect {
public:
    using Clock = std::function<timeval()>;
    // Without a clock the wall clock is used; without a drawer nothing is drawn. The controller's
    // inertia thread starts unless start_inertia is false (tests drive the steps themselves).
    explicit CFishCorrect(std::unique_ptr<FishDrawer> drawer = nullptr, Clock clock = nullptr,
                          bool start_inertia = true);
    ~CFishCorrect();
    CFishCorrect(const CFishCorrect&) = delete;
    CFishCorrect& operator=(const CFishCorrect&) = delete;

    static void fishParamDefault(jtFISHEYE_ATTR_S* attrs);  // 41 records
    bool fishCorrectInit(const jtFISH_INTRIC_PARA_S* para, int type);
    bool fishSetMode(int type);
    bool fishGetParam(jtFISHEYE_ATTR_S* out);
    bool fishSetParam(const jtFISHEYE_ATTR_S* in);
    void fishGetAttrAll(jtFISHEYE_ATTR_S* out);
    void fishSetAttrAll(const jtFISHEYE_ATTR_S* in, int type);
    bool fishSetInitAngle(const jtFISHEYE_INITANGLE_S* angle);
    void fishGetInitAngle(jtFISHEYE_INITANGLE_S* out);
    void fishGetEglInfo(FishDrawArea* out);
    void fishSetCruise(bool on);
    bool fishGetCruise() const { return cruise_; }
    void fishSetSleep();
    void fishSetRenderWindow(int32_t w, int32_t h);
    int fishGetChnNums();
    int fishGetSelectScreenNum();
    bool fishCorrect(jtIMAGE_S* image, jtFISH_OUT_INFO_S* out, const jtFISH_RENDER_RANGE_S* range);

    // One motion step on the current record (under the record lock), as each frame does.
    void StepMotion();
    // One cruise step on the current record.
    void fishCorrectMatrix();
    // The layout-switch time (mouse interaction resets it).
    void TouchLayoutSwitchTime();

    int CurrentType() const { return cur_type_; }
    uint32_t CurrentMount() const { return cur_mount_; }
    bool Flip() const { return flip_; }
    CFishEyeCtrl* Ctrl() const { return ctrl_.get(); }
    timeval Now() const;
    void SetDrawArea(int32_t w, int32_t h);
    void SetSource(unsigned y, unsigned u, unsigned v, unsigned read_fbo);

private:
    // Record operations without the lock.
    bool ApplyLimits(jtFISHEYE_ATTR_S& rec) const;
    void ControlMove(jtFISHEYE_ATTR_S& a, float seconds);
    void PanStep(jtFISHEYE_ATTR_S& a, int view, float radius_div);
    jtFISHEYE_ATTR_S* Current();

    Clock clock_;
    timeval last_switch_{}, frame_time_{};
    uint32_t prev_mount_ = fisheye::kMountInvalid, cur_mount_ = fisheye::kMountInvalid;
    int prev_type_ = fisheye::kCombNone, cur_type_ = fisheye::kCombNone;
    std::array<jtFISHEYE_ATTR_S, fisheye::kCombTypes> attrs_{};
    fisheye::ModelTable table_{};
    jtFISHEYE_INITANGLE_S init_angle_{};
    jtFISH_INTRIC_PARA_S intric_{};
    FishDrawArea area_{};
    std::unique_ptr<FishDrawer> drawer_;
    bool drawer_built_ = false;
    mutable std::mutex lock_;
    bool flip_ = false;
    bool cruise_ = false, cruise_changed_ = false, sleep_ = false;
    float slept_ = 4.0f, sleep_len_ = 0.0f;
    int32_t win_w_ = 0, win_h_ = 0;
    int cruise_view_ = 0, sel_view_ = 0;
    timeval sleep_start_{};
    std::unique_ptr<CFishEyeCtrl> ctrl_;
};
