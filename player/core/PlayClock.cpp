#include "core/PlayClock.h"

#include <sys/time.h>

namespace jtplay {

namespace {
// Never destroyed: the timer manager's thread reads the clock until the manager ends in an exit
// handler, which may run after the destructors of statics made later than it.
std::mutex g_clock_mutex;
std::shared_ptr<PlayClock>& clock_slot()
{
    static auto* c = new std::shared_ptr<PlayClock>(std::make_shared<SystemClock>());
    return *c;
}
std::function<void()>& hook_slot()
{
    static auto* h = new std::function<void()>;
    return *h;
}
void run_hook()
{
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(g_clock_mutex);
        h = hook_slot();
    }
    if (h)
        h();
}
}  // namespace

uint64_t SystemClock::NowMs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

uint64_t VirtualClock::NowMs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::Set(uint64_t ms)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = ms;
    }
    run_hook();
}

void VirtualClock::Advance(uint64_t ms)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += ms;
    }
    run_hook();
}

std::shared_ptr<PlayClock> play_clock()
{
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    return clock_slot();
}

uint64_t play_now_ms()
{
    return play_clock()->NowMs();
}

void set_play_clock(std::shared_ptr<PlayClock> clock)
{
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    clock_slot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

void set_clock_moved_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    hook_slot() = std::move(hook);
}

}  // namespace jtplay
