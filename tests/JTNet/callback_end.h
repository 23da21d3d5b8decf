// What the tables of ends called from callbacks share: the bound an end call has, a wait with a
// deadline, and the failure of a call that did not return (the case ends at once instead of
// hanging until the test's time-out; nothing is left to clean up after a thread that hangs).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace callback_end {

constexpr std::chrono::seconds kBound{10};               // what an end call may take
constexpr std::chrono::milliseconds kQuiet{300};         // how long a case watches for late callbacks

[[noreturn]] inline void hung(const std::string& what)
{
    ADD_FAILURE() << what << " did not return within " << kBound.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What every table's probe shares: the handle the start gave, the acting callback and what a case
// judges afterwards.
struct probe_base {
    std::atomic<void*> handle{nullptr};
    std::atomic<bool> fired{false};
    std::atomic<bool> returned{false};
    std::atomic<int> ends{0};  // end calls that returned having ended something
    std::atomic<int> late{0};  // callbacks begun after one had
    std::promise<void> go;     // releases the call beside the acting callback's

    // Counts a callback; true for the first one that `acts`, once the start's handle is known.
    bool acting(bool acts)
    {
        if (ends.load() > 0)
            ++late;
        if (!acts || fired.exchange(true))
            return false;
        if (!wait_for([this] { return handle.load() != nullptr; }))
            hung("the start");
        return true;
    }
};

// A thread that makes `call` when the acting callback makes its end call (probe_base::go).
inline std::thread beside(probe_base& p, std::function<void()> call)
{
    return std::thread([call = std::move(call), f = p.go.get_future()]() mutable {
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            call();
    });
}

// Waits for the acting callback and its end call (`what`), then for the call beside it when there
// is one.
inline void await_ends(probe_base& p, std::thread& beside_call, const std::string& what)
{
    if (!wait_for([&] { return p.fired.load(); }, std::chrono::seconds(30)))
        hung("the acting callback (never came); " + what);
    if (!wait_for([&] { return p.returned.load(); }))
        hung(what + " called from the callback");
    if (!beside_call.joinable())
        return;
    auto joined = std::async(std::launch::async, [&] { beside_call.join(); });
    if (joined.wait_for(kBound) != std::future_status::ready)
        hung(what + " called beside the callback");
}

}  // namespace callback_end
