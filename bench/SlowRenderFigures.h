// Pictures a play instance shows and skips when its render takes a fixed time (real clock): the
// render callback sleeps, counts and hands the picture back. The caller feeds the instance.
#pragma once

#include "JTPlay.h"
#include "player_media.h"
#include "stream/NetStreamPlay.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace benchfig {

struct SlowRenderFigure {
    int shown = 0;
    int skipped = 0;
};

class SlowRender {
public:
    explicit SlowRender(int cost_ms) : cost_ms_(cost_ms) {}

    // Plays with the render callback in the given mode; feed gives every frame and the end.
    SlowRenderFigure Run(CNetStreamPlay& p, int mode, int total, const std::function<void()>& feed)
    {
        shown_ = 0;
        p.RegisterManyCallbacks(playtest::render_block(this, &SlowRender::Render).data());
        p.SetPlayWnd(&view_);
        p.StartPlay();
        if (mode != 1)
            p.SetPlayMode(mode, 1);
        feed();
        // Done when every picture showed, or nothing moved for a second with no task left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto quiet_since = std::chrono::steady_clock::now();
        int last = -1;
        while (shown_.load() < total && std::chrono::steady_clock::now() < deadline) {
            const int now_shown = shown_.load();
            if (now_shown != last || !p.IsSettled()) {
                last = now_shown;
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        p.StopPlay();
        const int shown = shown_.load();
        return {shown, total > shown ? total - shown : 0};
    }

private:
    static int Render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* me = static_cast<SlowRender*>(user);
        std::this_thread::sleep_for(std::chrono::milliseconds(me->cost_ms_));
        ++me->shown_;
        JTPlayFreeFrame(pic);
        return 1;
    }
    int cost_ms_;
    int view_ = 0;  // a view for the null renderer
    std::atomic<int> shown_{0};
};

}  // namespace benchfig
