/*
 * Checks that eight threads asking for the singleton at the same moment share one object that was
 * built once. Each thread writes what it saw to its own slot, so the results need no lock and are
 * read after the joins.
 */
#include "Singleton.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_constructed{0};

struct Counted {
    Counted()
    {
        ++g_constructed;
        // Set after the count, so a thread handed a half-built object would read 0 instead of 42.
        value = 42;
    }
    int value = 0;
};

TEST(SingletonTest, ConcurrentFirstUseCreatesOneFullyBuiltInstance)
{
    std::atomic<bool> go{false};
    std::vector<testwait::bounded_thread> threads;
    std::vector<Counted*> seen(8, nullptr);
    std::vector<int> values(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Spinning on the flag lets the threads start nearly together, which is when a racy
            // first use would show.
            while (!go.load()) {
            }
            seen[i] = Singleton<Counted>::instance();
            values[i] = seen[i]->value;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_constructed.load(), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(values[i], 42);
    }
}

}  // namespace
