// What the tables of ends called from callbacks share: the bound an end call has, a wait with a
// deadline, and the failure of a call that did not return (the case ends at once instead of
// hanging until the test's time-out; nothing is left to clean up after a thread that hangs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

}  // namespace callback_end
