// Turns mouse and PTZ input into changes of the current attribute record of its correction
// object: drag steers a view, the wheel zooms, a double-click maximises a view or zooms a sphere
// cap, and a fast drag keeps turning the view after release (inertia, on a thread of its own).
#pragma once

#include "fish_types.h"

#include <atomic>
#include <thread>

class CFishCorrect;

class CFishEyeCtrl {
public:
    CFishEyeCtrl(CFishCorrect* owner, bool start_thread);
    ~CFishEyeCtrl();
    CFishEyeCtrl(const CFishEyeCtrl&) = delete;
    CFishEyeCtrl& operator=(const CFishEyeCtrl&) = delete;

    void mousePressEvent(const wzFISHEYE_CTRL_INFO_S& e);
    void mouseMoveEvent(const wzFISHEYE_CTRL_INFO_S& e);
    void mouseReleaseEvent(const wzFISHEYE_CTRL_INFO_S& e);
    void mouseDoubleClickEvent(const wzFISHEYE_CTRL_INFO_S& e);
    void wheelEvent(const wzFISHEYE_CTRL_INFO_S& e);
    void ptzEvent(const jtFISH_MOVE_S& move);
    void SelectFishEyeType(const wzFISHEYE_CTRL_INFO_S& e);
    void mouseSpeedClear();

    int MouseReleaseThreadInit();
    int MouseReleaseThreadDeInit();
    // One inertia round: returns false once the round is over (flag cleared). The thread calls it
    // every 10 ms; tests call it directly.
    bool InertiaStep();

    uint32_t SelectedView() const { return sel_view_; }
    void SetSelectedView(uint32_t v) { sel_view_ = v; }
    uint32_t DragView() const { return drag_view_; }
    bool InertiaActive() const { return inertia_; }
    bool Pressed() const { return pressed_; }
    float InertiaSpeed() const { return speed_; }
    int InertiaCountdown() const { return countdown_; }

private:
    void ThreadBody();
    bool ViewAt(const jtFISHEYE_ATTR_S& a, float u, float v, int* out) const;
    int OutlineHit(const jtFISHEYE_ATTR_S& a, float u, float v) const;

    CFishCorrect* owner_;
    std::atomic<uint32_t> sel_view_{0};
    std::atomic<bool> inertia_{false};
    std::atomic<bool> pressed_{false};
    std::atomic<uint32_t> drag_view_{0};
    float last_x_ = 0, last_y_ = 0;
    std::atomic<float> dx_{0};
    float dy_ = 0, adx_ = 0, ady_ = 0;
    std::atomic<int> countdown_{0};
    std::atomic<float> speed_{0};
    // Inertia round state.
    bool round_started_ = false;
    float round_s0_ = 0, round_sign_ = 1;
    std::atomic<bool> run_{false};
    std::thread thread_;
};
