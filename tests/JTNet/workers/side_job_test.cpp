// The side thread of a worker: each job runs off the caller's thread and is done when Wait
// returns, jobs keep their order, and a job posted before destruction still runs.
#include "workers/SideJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using wznet::SideJob;

TEST(SideJob, JobsRunOffTheCallersThreadInOrderAndAreDoneWhenWaitReturns)
{
    std::vector<int> seen;
    std::thread::id where;
    auto job = std::make_unique<SideJob>();
    job->Wait();  // nothing posted: returns at once
    for (int i = 0; i < 200; ++i) {
        job->Post([&seen, &where, i] {
            where = std::this_thread::get_id();
            seen.push_back(i);
        });
        job->Wait();
        ASSERT_EQ(seen.size(), size_t(i + 1));
        ASSERT_EQ(seen.back(), i);
    }
    EXPECT_NE(where, std::this_thread::get_id());
    std::atomic<bool> last{false};
    job->Post([&last] { last = true; });
    job.reset();  // with the job pending: it runs before the thread ends
    EXPECT_TRUE(last);
}
