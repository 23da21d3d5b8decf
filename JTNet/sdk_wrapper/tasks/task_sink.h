// What the device tasks share about their sinks (the state a device SDK callback reaches through
// its user pointer): finding a started one, and reading one of its caller callbacks.
#pragma once

#include "hl/handle_table.h"

#include <memory>
#include <mutex>
#include <utility>

namespace jtapi {

// The sink a callback's user pointer names while its task is started; null otherwise.
template <typename Sink>
std::shared_ptr<Sink> started_sink(void* user)
{
    auto s = hl::handle_table<Sink>::instance().find(user);
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->started ? s : nullptr;
}

// Whether a delivery holding a pass of the sink's gate may call the caller again: a stop (from the
// caller's callback just made, say) or a shut since the pass was taken says no.
template <typename Sink>
bool still_delivering(Sink& s)
{
    if (!s.gate.is_open())
        return false;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.started;
}

// One of the sink's caller callbacks with the caller's user pointer, read under the sink's lock.
template <typename Sink, typename Cb>
std::pair<Cb, void*> sink_callback(Sink& s, Cb Sink::*which)
{
    std::lock_guard<std::mutex> lock(s.mu);
    return {s.*which, s.user};
}

// No caller callback of the task's sink starts after this (base_instance::shut); `task_lock` guards
// the task's sink pointer.
template <typename Sink>
void shut_sink(std::mutex& task_lock, const std::shared_ptr<Sink>& sink)
{
    std::shared_ptr<Sink> s;
    {
        std::lock_guard<std::mutex> lock(task_lock);
        s = sink;
    }
    if (s)
        s->gate.shut();
}

// Ends a sink's deliveries: it leaves its table, no caller callback starts after this, the ones
// under way have ended (unless this runs inside one), and `clear` then empties the caller's
// callbacks under the sink's lock.
template <typename Sink, typename Clear>
void close_sink(void* handle, const std::shared_ptr<Sink>& s, Clear&& clear)
{
    hl::handle_table<Sink>::instance().take(handle);
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        s->started = false;
    }
    s->gate.close();
    std::lock_guard<std::mutex> lock(s->mu);
    clear(*s);
}

}  // namespace jtapi
