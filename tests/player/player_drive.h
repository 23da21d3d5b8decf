// Drives play instances on the virtual clock: the clock moves only when every task has settled,
// and then straight to the next timer, so render times are exact and runs take no real time.
#pragma once

#include "core/PlayClock.h"
#include "stream/NetStreamPlay.h"
#include "timer/SysMMTimerMngr.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace playtest {

class VirtualTime {
public:
    VirtualTime() : clock_(std::make_shared<jtplay::VirtualClock>())
    {
        jtplay::set_play_clock(clock_);
        jtplay::CSysMMTimerMngr::Destroy();
    }
    ~VirtualTime()
    {
        jtplay::CSysMMTimerMngr::Destroy();
        jtplay::set_play_clock(nullptr);
    }
    jtplay::VirtualClock& clock() { return *clock_; }
    uint64_t now() { return clock_->NowMs(); }

    // Waits (real time, generous bound) until the instance has settled. One step can hold a
    // software-rendered view's frame, which takes seconds on a machine loaded three times over.
    static bool settle(CNetStreamPlay& p, int timeout_ms = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int quiet = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (p.IsSettled()) {
                if (++quiet >= 3)
                    return true;
            } else {
                quiet = 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }

    // Moves the clock to the next timer and fires it; false when no timer waits.
    bool step_to_next_timer()
    {
        auto m = jtplay::CSysMMTimerMngr::Existing();
        uint64_t due = 0;
        if (!m || !m->NextDue(due))
            return false;
        clock_->Set(due > now() ? due : now());
        return true;
    }

    // Settles and steps until done() or no timer is left (or the virtual limit passes).
    bool run(CNetStreamPlay& p, const std::function<bool()>& done, uint64_t limit_ms = 600000)
    {
        const uint64_t stop = now() + limit_ms;
        for (;;) {
            if (!settle(p))
                return false;
            if (done())
                return true;
            if (now() > stop || !step_to_next_timer())
                return done();
        }
    }

private:
    std::shared_ptr<jtplay::VirtualClock> clock_;
};

}  // namespace playtest
