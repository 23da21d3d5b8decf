/*
 * Keeps the wait to hand out next, so that each call returns the stored value and prepares its
 * successor; the shared settings are copied in and out under one mutex.
 */
#include "reconnect_backoff.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace wznet {

namespace {

std::mutex g_mu;
backoff_settings g_settings;

}  // namespace

void set_backoff_settings(const backoff_settings& s)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_settings = s;
}

backoff_settings current_backoff_settings()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_settings;
}

uint64_t steady_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void reconnect_backoff::opened(uint64_t now_ms)
{
    opened_ms_ = now_ms;
    open_ = true;
}

int reconnect_backoff::next_wait(uint64_t now_ms)
{
    // The first comparison keeps the unsigned subtraction from wrapping when now_ms lies before
    // opened_ms_.
    if (open_ && now_ms >= opened_ms_ && now_ms - opened_ms_ >= uint64_t(std::max(s_.lasted_ms, 0)))
        next_ms_ = 0;
    open_ = false;
    const int top = std::max(s_.max_ms, 1);
    const int wait = next_ms_ > 0 ? next_ms_ : std::min(std::max(s_.first_ms, 1), top);
    // Testing against half the cap keeps the doubling from overflowing: with a cap of 30000, 16000
    // is followed by 30000.
    next_ms_ = wait > top / 2 ? top : wait * 2;
    return wait;
}

}  // namespace wznet
