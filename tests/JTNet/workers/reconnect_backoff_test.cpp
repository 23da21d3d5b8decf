// The waits between reopens of a stream: 1 s after a session that ended soon, doubled after each
// further one up to 30 s, and 1 s again after a session that lasted 10 s; failed attempts (no
// session) count as sessions that ended at once.
#include "workers/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
    int session_ms;  // how long the session lasted; -1: the attempt failed, no session
    int wait_ms;     // the wait expected after it
};

TEST(ReconnectBackoff, WaitsDoubleUpToTheLongestAndStartOverAfterASessionThatLasted)
{
    const std::vector<Step> steps{{0, 1000},     {5, 2000},    {-1, 4000},   {9999, 8000}, {0, 16000},
                                  {0, 30000},    {-1, 30000},  {10000, 1000}, {0, 2000},   {-1, 4000},
                                  {600000, 1000}, {20, 2000}};
    wznet::reconnect_backoff b(wznet::backoff_settings{1000, 30000, 10000});
    uint64_t now = 5000000;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].session_ms >= 0) {
            b.opened(now);
            now += uint64_t(steps[i].session_ms);
        }
        const int w = b.next_wait(now);
        EXPECT_EQ(w, steps[i].wait_ms) << "step " << i;
        now += uint64_t(w);
    }
}

TEST(ReconnectBackoff, TheProcessWideSettingsReachNewBackoffs)
{
    const wznet::backoff_settings before = wznet::current_backoff_settings();
    EXPECT_EQ(before.first_ms, 1000);
    EXPECT_EQ(before.max_ms, 30000);
    wznet::set_backoff_settings({7, 20, 50});
    wznet::reconnect_backoff b;
    std::vector<int> waits;
    for (int i = 0; i < 4; ++i)
        waits.push_back(b.next_wait(0));
    wznet::set_backoff_settings(before);
    EXPECT_EQ(waits, (std::vector<int>{7, 14, 20, 20}));
}

}  // namespace
