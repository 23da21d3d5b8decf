// The process-wide worker pool ends with the application object: an item still running when the
// application goes (a logout inside libcurl, say) finishes before anything after it, and the pool
// refuses new items from then on. Its own program: it ends the process-wide pool.
#include "EventLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

struct SlowItem {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void slowItem(void* arg)
{
    auto* item = static_cast<SlowItem*>(arg);
    item->started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    item->finished = true;
}

void countItem(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST(ProcessPoolShutdown, RunningItemsEndBeforeTheApplicationObjectIsGone)
{
    static int argc = 1;
    static char name[] = "app_pool_shutdown_tests";
    static char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    EventLoop* pool = EventLoop::getLoop();
    ASSERT_NE(pool, nullptr);
    SlowItem item;
    ASSERT_TRUE(pool->tryAddWork(&slowItem, &item, false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!item.started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(item.started);

    app.reset();

    EXPECT_TRUE(item.finished) << "a worker still ran when the application object was gone";
    EXPECT_TRUE(pool->isStopping());
    std::atomic<int> ran{0};
    EXPECT_FALSE(pool->tryAddWork(&countItem, &ran, false)) << "a stopped pool refuses, not drops";
    EXPECT_TRUE(pool->waitForWorkers(0));
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
