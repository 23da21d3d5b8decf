// What a task hands the device SDK and the player as the user pointer of its callbacks: a handle,
// not the task's address. A callback looks the link up and delivers through its gate, holding no
// lock of the task, so the caller may stop the task (or end its device) from inside the callback;
// once the task's stop has closed the link no callback reaches the task, even one sent late.
#pragma once

#include "hl/callback_gate.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class base_instance;

namespace jtapi {

class task_link {
public:
    explicit task_link(base_instance* task) : task_(task) {}

    // One delivery to the task: holds the link and its pass. After calling the caller's code the
    // delivery touches the task again only while `open()` says so: that code may have stopped the
    // task (the task may then be gone).
    class delivery {
    public:
        explicit operator bool() const { return static_cast<bool>(pass_); }
        base_instance& task() const { return *link_->task_; }
        bool open() const { return link_->gate_.is_open(); }

    private:
        friend class task_link;
        std::shared_ptr<task_link> link_;
        hl::callback_gate::pass pass_;
    };

    // Registers a link to `task`; the handle is the user pointer of its callbacks.
    static void* open(base_instance* task);
    // No delivery begins after this; at once, from any thread.
    static void shut(void* handle);
    // Closes the link: waits for deliveries under way on other threads (hl::callback_gate::close),
    // then none runs.
    static void close(void* handle);
    // A delivery while the link is open; an empty one otherwise.
    static delivery enter(void* handle);
    // Runs fn on the task while its link is open.
    static void deliver(void* handle, const std::function<void(base_instance&)>& fn);
    // As deliver, one at a time per link and in order: a call that finds another thread
    // delivering leaves fn to that thread and returns at once (nothing waits for a callback).
    static void deliver_serial(void* handle, std::function<void(base_instance&)> fn);
    // Whether this thread is inside a callback's delivery (of any task or component).
    static bool in_delivery();
    // Stops and destroys a player instance; from inside a callback the player cannot be ended
    // there (it may be the player's own thread), so that is done on a thread of its own.
    static void end_player(void* play);
    // Waits until every player ended on a thread of its own is gone (the player library is
    // released after this; at process exit the same wait runs, bounded).
    static void wait_ended();

private:
    base_instance* task_;
    hl::callback_gate gate_;
    std::mutex serial_mu_;
    std::deque<std::function<void(base_instance&)>> serial_;
    bool serial_busy_ = false;
};

}  // namespace jtapi
