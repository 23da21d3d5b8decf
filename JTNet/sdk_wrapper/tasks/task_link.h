// What a task hands the player as the user pointer of its callbacks: a handle, not the task's
// address. A callback looks the link up and delivers through its gate, so once the task's stop
// has closed the link no player callback reaches the task, even one the player sends late.
#pragma once

#include "delivery_gate.h"

#include <functional>
#include <memory>

class base_instance;

namespace jtapi {

class player_link {
public:
    explicit player_link(base_instance* task) : task_(task) {}

    // Registers a link to `task`; the handle is the user pointer for the player.
    static void* open(base_instance* task);
    // Closes the link: waits for a delivery under way on another thread, then no more run.
    static void close(void* handle);
    // Runs fn on the task while its link is open.
    static void deliver(void* handle, const std::function<void(base_instance&)>& fn);
    // Whether this thread is inside a player callback's delivery.
    static bool in_delivery();
    // Stops and destroys a player instance; from inside one of the player's own callbacks the
    // player cannot end itself there, so that is done on a thread of its own.
    static void end_player(void* play);
    // Waits until every player ended on a thread of its own is gone (the player library is
    // released after this; at process exit the same wait runs, bounded).
    static void wait_ended();

private:
    base_instance* task_;
    delivery_gate gate_;
};

}  // namespace jtapi
