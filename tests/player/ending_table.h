// The table of ending calls made from callbacks, shared by the player's test programs: a callback
// ends its object once (stop, destroy, or stop then destroy), alone or while another thread ends
// it at the same moment and a third keeps calling in; every ending call returns, no callback
// starts once the call that must leave none behind has returned, and the object is freed.
#pragma once

#include "JTPlay.h"
#include "core/PlayInstance.h"
#include "hl/handle_table.h"
#include "player_media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ending_table {

using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = std::chrono::seconds(60);

// pump: what keeps the object's callbacks coming while waiting (may be empty).
inline bool wait_for(const std::function<bool()>& done, const std::function<void()>& pump = {})
{
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        if (pump)
            pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

enum Action { kStop = 1, kDestroy = 2, kStopThenDestroy = 3 };

// The ending calls of the object a rig made.
struct Ends {
    std::function<int()> stop;
    std::function<int()> destroy;
    std::function<bool()> gone;  // the destroyed object is no longer reachable
};

// One party's ending call.
struct Call {
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<int> stop_rc{-9};
    std::atomic<int> destroy_rc{-9};
};

// What a callback does once: end the object it belongs to; with beside set, another thread ends
// it at the same moment.
struct Probe {
    Ends ends;
    int action = kStop;
    bool beside = false;
    unsigned message = 0;  // the message code that acts
    std::atomic<bool> fired{false};
    Call inside;  // the callback's own call
    Call other;   // the other thread's
    // The ending call that must leave no callback behind has returned: the other thread's when
    // there is one (a call from inside a callback does not wait for callbacks already under way
    // on other threads), else the callback's own.
    std::atomic<bool> ended{false};
    std::atomic<int> late{0};   // callbacks that started after that (the caller may free its data)
    // Timer entries act only once the rig has let go of the manager: a destroy then ends it.
    std::atomic<bool> armed{true};
    std::atomic<int> calls{0};  // callbacks of the kind that acts, in all

    void Run(Call& c, bool marks_end)
    {
        c.started = true;
        if (action & kStop)
            c.stop_rc = ends.stop();
        if (action & kDestroy)
            c.destroy_rc = ends.destroy();
        if (marks_end)
            ended = true;
        c.returned = true;
    }

    void Act()
    {
        ++calls;
        if (ended) {
            ++late;
            return;
        }
        if (fired.exchange(true))
            return;
        if (beside) {
            // Both calls under way at once: the other thread has begun its own (bounded, so a
            // late other thread on a loaded machine only makes the calls less simultaneous).
            const auto until = Clock::now() + std::chrono::seconds(2);
            while (!other.started && Clock::now() < until)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // and is inside it
        }
        Run(inside, !beside);
    }
};

// One case: a callback of the program's own kinds x an ending call, alone or beside.
struct Case {
    std::string name;
    int callback;
    int action;
    bool beside;
};

inline void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Each callback x stop, destroy, stop then destroy, from the callback alone and beside another
// thread.
inline std::vector<Case> Cases(const std::vector<std::pair<const char*, int>>& callbacks)
{
    const std::pair<const char*, int> actions[] = {
        {"Stop", kStop}, {"Destroy", kDestroy}, {"StopThenDestroy", kStopThenDestroy}};
    std::vector<Case> out;
    for (bool beside : {false, true})
        for (const auto& [name, cb] : callbacks)
            for (const auto& [suffix, action] : actions)
                out.push_back({std::string(name) + suffix + (beside ? "Beside" : ""), cb, action, beside});
    return out;
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// The object a case runs on, as a program's rig has made and started it.
struct Bed {
    Probe probe;
    std::function<void()> pump;          // what keeps the callbacks coming while waiting (may be empty)
    std::function<void()> hold = [] {};  // a call into the object by a third thread (beside only)
    std::weak_ptr<void> object;          // taken before anything can destroy it

    // Before the rig starts the object: its callbacks may come at once.
    explicit Bed(const Case& k)
    {
        probe.action = k.action;
        probe.beside = k.beside;
    }

    // The object is the play instance h: stopped and destroyed through the flat API, and held
    // by a caller still inside it (a control frame that changes nothing).
    void Bind(JTPLAY_HANDLE h)
    {
        object = hl::handle_table<CPlayInstance>::instance().find(h);
        probe.ends.stop = [h] { return JTPlayStopPlay(h); };
        probe.ends.destroy = [h] { return JTPlayDestroyPlayInstance(h); };
        probe.ends.gone = [h] { return JTPlayStopPlay(h) == -1; };
        hold = [h] {
            auto control = playtest::make_frame('I', 2, 5, 0, {});
            JTPlayInputNetFrame(h, control.head(), 0);
        };
    }
};

// Runs one case on a started bed.
inline void RunCase(Bed& bed, const Case& k)
{
    Probe& probe = bed.probe;
    std::weak_ptr<void> object = bed.object;

    // Beside the callback: another thread that ends the object as soon as the callback fires,
    // and one that keeps calling into it meanwhile.
    std::atomic<bool> finished{false};
    std::thread other, caller;
    if (k.beside) {
        other = std::thread([&] {
            if (wait_for([&] { return probe.fired.load(); }))
                probe.Run(probe.other, true);
        });
        caller = std::thread([&] {
            while (!finished) {
                bed.hold();
                std::this_thread::yield();
            }
        });
    }
    // What the callbacks did, for a failure's message.
    const auto seen = [&] {
        std::ostringstream o;
        o << " (callbacks " << probe.calls.load() << ", fired " << probe.fired.load() << ", returned "
          << probe.inside.returned.load() << "/" << probe.other.returned.load() << ", stop "
          << probe.inside.stop_rc.load() << "/" << probe.other.stop_rc.load() << ", destroy "
          << probe.inside.destroy_rc.load() << "/" << probe.other.destroy_rc.load() << ", late " << probe.late.load()
          << ")";
        return o.str();
    };
    const bool returned = wait_for(
        [&] { return probe.inside.returned.load() && (!k.beside || probe.other.returned.load()); }, bed.pump);
    finished = true;
    if (!returned) {
        // A call that never returns holds its thread: the test has failed, the threads stay.
        if (other.joinable())
            other.detach();
        if (caller.joinable())
            caller.detach();
        FAIL() << "a stop or destroy never returned" << seen();
    }
    if (other.joinable())
        other.join();
    if (caller.joinable())
        caller.join();
    for (const Call* c : {&probe.inside, &probe.other}) {
        if (c == &probe.other && !k.beside)
            continue;
        if (k.action & kStop) {
            EXPECT_EQ(c->stop_rc.load(), 0) << seen();
        }
        if (k.action & kDestroy) {
            EXPECT_EQ(c->destroy_rc.load(), 0) << seen();
        }
    }
    if (k.action & kDestroy) {
        EXPECT_TRUE(probe.ends.gone()) << "the handle stays valid after its destroy";
    } else {
        // The stop finished on the task's thread: a stop and destroy from here return too.
        EXPECT_EQ(probe.ends.stop(), 0);
        EXPECT_EQ(probe.ends.destroy(), 0);
    }
    EXPECT_TRUE(wait_for([&] { return object.expired(); })) << "the object was never freed" << seen();
    EXPECT_EQ(probe.late.load(), 0) << "a callback came after the stop or destroy had returned" << seen();
}

}  // namespace ending_table
