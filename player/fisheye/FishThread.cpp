/*
 * Starts and joins threads, turning a failure to start into -1 instead of an exception.
 */
#include "FishThread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <system_error>

namespace FishEye {

int CreateNormalThread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return 0;
    } catch (const std::system_error&) {
        std::printf("-----------CreateNormalThread failed.\n");
        return -1;
    }
}

int CreateThread(std::function<void()> fn, std::thread* out, int priority) {
    if (!out)
        return -1;
    // *out must not hold a joinable thread: move-assigning over one calls std::terminate.
    try {
        *out = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        return -1;
    }
    // The thread is already running by now, so its first instructions may execute at the default
    // priority.
    if (priority > 0) {
        sched_param sp{};
        sp.sched_priority = priority;
        (void)pthread_setschedparam(out->native_handle(), SCHED_RR, &sp);  // refused without privilege: ignored
    }
    return 0;
}

int WaitExitThread(std::thread* t) {
    // Refuses an empty or already joined thread, and a thread waiting for itself, which would
    // deadlock.
    if (!t || !t->joinable() || t->get_id() == std::this_thread::get_id())
        return -1;
    t->join();
    return 0;
}

}  // namespace FishEye
