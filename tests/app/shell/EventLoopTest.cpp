/*
 * Checks what the worker pool promises: how many workers it has, in which order items start, when
 * it counts as busy, and what stopping or a throwing item does. Items are plain functions with a
 * void pointer, mostly to an object on the test's stack, so a test waits for its items before it
 * returns. Gate holds workers inside an item until the test has queued what it needs, and Recorder
 * or an atomic counter shows what ran. The waits have time limits, so a broken pool fails a test
 * instead of hanging it.
 */
#include "EventLoop.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QThread>
#include <QTime>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate a work item can wait on, so a test decides when busy workers become free.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals and never goes down, so waitForWaiting(n) stays true after the gate has
    // opened.
    int waiting = 0;

    void wait()
    {
        std::unique_lock<std::mutex> l(m);
        ++waiting;
        // The test and the workers share one condition variable, so notify_all is needed:
        // notify_one could wake a worker instead of the test.
        cv.notify_all();
        // Opened by the test; a test that fails first still lets its workers go.
        (void)cv.wait_for(l, 30s, [this] { return open; });
    }
    bool waitForWaiting(int n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return waiting >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        // The gate stays open: an item that arrives later passes without blocking.
        open = true;
        cv.notify_all();
    }
};

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    // Tests read it without the lock, which holds only once waitFor() has seen the last item they
    // expect.
    std::vector<int> order;

    void add(int v)
    {
        std::lock_guard<std::mutex> l(m);
        order.push_back(v);
        cv.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return order.size() >= n; });
    }
};

struct Tagged {
    Recorder* recorder;
    int tag;
};

void gateItem(void* arg) { static_cast<Gate*>(arg)->wait(); }
void recordItem(void* arg)
{
    auto* t = static_cast<Tagged*>(arg);
    t->recorder->add(t->tag);
}
void countItem(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }
void throwItem(void*) { throw std::runtime_error("item failure"); }

// Formats a date and a time once its gate opens: Qt 5 builds its calendar on first use, and two
// threads doing that at once could read it half built.
struct FirstDateUse {
    Gate* gate;
    Recorder* done;
    QString text;
};
void formatDateItem(void* arg)
{
    auto* use = static_cast<FirstDateUse*>(arg);
    use->gate->wait();
    use->text = QDate(2026, 12, 16).toString(QStringLiteral("dd/MM/yyyy")) + QLatin1Char(' ') +
                QTime(11, 18, 59).toString(QStringLiteral("HH:mm:ss"));
    // Comes after the text is written: the recorder's mutex then makes the text visible to the
    // thread that waited for it.
    use->done->add(1);
}

TEST(EventLoopTest, CountZeroGivesTwiceTheIdealThreadCountPlusTwo)
{
    EventLoop pool(0);
    // On a machine with 4 ideal threads this is 2 * 4 + 2 = 10.
    EXPECT_EQ(pool.workerCount(), 2 * QThread::idealThreadCount() + 2);
    // A negative count is accepted too: adding an item returns, and the pool does not count as
    // active afterwards.
    EventLoop none(-1);
    std::atomic<int> n{0};
    none.addWork(&countItem, &n, false);
    EXPECT_FALSE(none.isLoopActive());
}

// One test per process: the pool's first date is the process's first.
TEST(EventLoopTest, WorkersFormatTheProcessFirstDatesAllAtOnce)
{
    // Also the number of items. Each blocks its worker at the gate, so with fewer workers than
    // items the wait for all of them would time out.
    constexpr int kWorkers = 16;
    EventLoop pool(kWorkers);
    Gate gate;
    Recorder done;
    // Filled to its full size at once, because the items keep pointers to the elements and a
    // growing vector would move them.
    std::vector<FirstDateUse> uses(kWorkers, FirstDateUse{&gate, &done, {}});
    for (FirstDateUse& use : uses)
        pool.addWork(&formatDateItem, &use, false);
    // Every worker holds its item before any formats.
    ASSERT_TRUE(gate.waitForWaiting(kWorkers));
    gate.release();
    ASSERT_TRUE(done.waitFor(kWorkers));
    for (const FirstDateUse& use : uses)
        EXPECT_EQ(use.text, QStringLiteral("16/12/2026 11:18:59"));
}

TEST(EventLoopTest, PriorityItemsStartBeforeEarlierNormalOnes)
{
    EventLoop pool(1);
    Gate gate;
    Recorder rec;
    pool.addWork(&gateItem, &gate, false);
    // The only worker is now held, so the four items below queue up and their order is decided by
    // the pool alone.
    ASSERT_TRUE(gate.waitForWaiting(1));
    Tagged n1{&rec, 1}, n2{&rec, 2}, p1{&rec, 10}, p2{&rec, 20};
    pool.addWork(&recordItem, &n1, false);
    pool.addWork(&recordItem, &n2, false);
    pool.addWork(&recordItem, &p1, true);
    pool.addWork(&recordItem, &p2, true);
    gate.release();
    ASSERT_TRUE(rec.waitFor(4));
    // Added as 1, 2, 10, 20. Priority items overtake the normal ones but not each other, so 10
    // still comes before 20.
    EXPECT_EQ(rec.order, (std::vector<int>{10, 20, 1, 2}));
}

TEST(EventLoopTest, IdleWorkerRunsAnItemAtOnceAndIsBusyUntilItEnds)
{
    EventLoop pool(2);
    EXPECT_FALSE(pool.isLoopActive());
    Gate gate;
    pool.addWork(&gateItem, &gate, false);
    ASSERT_TRUE(gate.waitForWaiting(1));
    // One busy worker of two is enough to count as active.
    EXPECT_TRUE(pool.isLoopActive());
    gate.release();
    // Polled, because the item returns a moment before its worker is idle again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.isLoopActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(pool.isLoopActive());
}

TEST(EventLoopTest, ItemsAddedFromManyThreadsAllRunAndNoneIsStranded)
{
    EventLoop pool(3);
    constexpr int kThreads = 4, kItems = 3000;
    std::atomic<int> ran{0};
    std::vector<testwait::bounded_thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            // About a third of the items have priority, shifted by the thread number, so both
            // kinds are added at the same time from different threads.
            for (int i = 0; i < kItems; ++i)
                pool.addWork(&countItem, &ran, (i + t) % 3 == 0);
        });
    for (auto& t : adders)
        t.join();
    // A stranded item would leave the count short for good while every worker idles.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for both conditions: the count rises inside the item, so it can be complete while the
    // last worker still counts as busy.
    while ((ran.load() < kThreads * kItems || pool.isLoopActive()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), kThreads * kItems);
    EXPECT_FALSE(pool.isLoopActive());
}

TEST(EventLoopTest, NothingRunsAfterStopAndWorkersEndAfterTheirItem)
{
    EventLoop pool(2);
    Gate gate;
    std::atomic<int> ran{0};
    pool.addWork(&gateItem, &gate, false);
    pool.addWork(&gateItem, &gate, false);
    // Both workers are held, so the five counting items can only queue and none can run before the
    // stop.
    ASSERT_TRUE(gate.waitForWaiting(2));
    for (int i = 0; i < 5; ++i)
        pool.addWork(&countItem, &ran, i % 2 == 0);  // queued behind the busy workers
    pool.stopLoop();
    // addWork() still returns true after a stop although the item never runs; its result does not
    // tell that an item will be carried out.
    EXPECT_TRUE(pool.addWork(&countItem, &ran, false));
    EXPECT_FALSE(pool.waitForWorkers(50));  // both still inside their item
    gate.release();
    EXPECT_TRUE(pool.waitForWorkers(5000));
    // Read after the workers have ended, so no late item can raise the count any more.
    EXPECT_EQ(ran.load(), 0);
}

TEST(EventLoopTest, StopWakesIdleWorkers)
{
    // Nothing was ever added, so the workers have only the stop itself to wake them; one that
    // slept on would make the wait time out.
    EventLoop pool(4);
    pool.stopLoop();
    EXPECT_TRUE(pool.waitForWorkers(5000));
}

TEST(EventLoopTest, AThrowingItemDoesNotEndItsWorker)
{
    // With a single worker, the second item can run only on the thread that met the exception. One
    // that left the thread function would end the whole process through std::terminate.
    EventLoop pool(1);
    std::atomic<int> ran{0};
    pool.addWork(&throwItem, nullptr, false);
    pool.addWork(&countItem, &ran, false);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ran.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
