// Task pool, event object and I/O context pool.
#include "bounded_wait.h"
#include "io_context_pool.h"
#include "jt_common/ssl_context_manager.h"
#include "sl_task.h"
#include "wz_event.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A task that records its thread and signals an event.
struct Probe {
    wz_event done;
    pthread_t thread{};
    Probe() { wz_event_create(&done, 1, 0); }
    ~Probe() { wz_event_destroy(&done); }
    static void* run(void* p)
    {
        auto* self = static_cast<Probe*>(p);
        self->thread = pthread_self();
        wz_event_set(&self->done);
        return nullptr;
    }
};

bool wait_for(const std::function<bool()>& cond, milliseconds limit = 5s)
{
    const auto end = steady_clock::now() + limit;
    while (!cond()) {
        if (steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class TaskPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sl_task::release_idle_threads();
        ASSERT_TRUE(wait_for([] { return sl_task::live_threads() == 0; }));
    }
    void TearDown() override
    {
        sl_task::set_idle_timeout_ms(30000);
        sl_task::release_idle_threads();
        wait_for([] { return sl_task::live_threads() == 0; });
    }
};

TEST_F(TaskPoolTest, IdleThreadIsReusedAndEndsAfterItsIdleTime)
{
    sl_task::set_idle_timeout_ms(300);
    sl_task::reset_peak_threads();
    Probe first, second, third;
    ASSERT_EQ(sl_task_add(&Probe::run, &first), 0);
    ASSERT_EQ(wz_event_wait(&first.done, 5000), 1);
    ASSERT_TRUE(wait_for([] { return sl_task::idle_threads() == 1; }));
    ASSERT_EQ(sl_task_add(&Probe::run, &second), 0);
    ASSERT_EQ(wz_event_wait(&second.done, 5000), 1);
    EXPECT_TRUE(pthread_equal(first.thread, second.thread));
    EXPECT_EQ(sl_task::live_threads(), 1u);

    ASSERT_TRUE(wait_for([] { return sl_task::live_threads() == 0; }, 3s));
    ASSERT_EQ(sl_task_add(&Probe::run, &third), 0);
    ASSERT_EQ(wz_event_wait(&third.done, 5000), 1);
    EXPECT_EQ(sl_task::peak_threads(), 1u);  // never a second thread beside an idle one
}

TEST_F(TaskPoolTest, ThreadThatWentIdleLastIsReusedFirst)
{
    // Two tasks run at once so two threads exist; the one that finishes second is idle last.
    wz_event release_a, release_b;
    wz_event_create(&release_a, 1, 0);
    wz_event_create(&release_b, 1, 0);
    struct Blocker {
        wz_event* release;
        pthread_t thread;
        std::atomic<bool> finished{false};
        static void* run(void* p)
        {
            auto* self = static_cast<Blocker*>(p);
            self->thread = pthread_self();
            wz_event_wait(self->release, 0xFFFFFFFFu);
            self->finished = true;
            return nullptr;
        }
    } a{&release_a, {}}, b{&release_b, {}};
    ASSERT_EQ(sl_task_add(&Blocker::run, &a), 0);
    ASSERT_EQ(sl_task_add(&Blocker::run, &b), 0);
    ASSERT_TRUE(wait_for([] { return sl_task::live_threads() == 2; }));
    wz_event_set(&release_a);
    ASSERT_TRUE(wait_for([] { return sl_task::idle_threads() == 1; }));
    wz_event_set(&release_b);
    ASSERT_TRUE(wait_for([] { return sl_task::idle_threads() == 2; }));
    Probe next;
    ASSERT_EQ(sl_task_add(&Probe::run, &next), 0);
    ASSERT_EQ(wz_event_wait(&next.done, 5000), 1);
    EXPECT_TRUE(pthread_equal(next.thread, b.thread));
    wz_event_destroy(&release_a);
    wz_event_destroy(&release_b);
}

// The release at the SDK's end waits until the idle threads are gone, their thread-local state
// freed: a process that exits next (and tears down the crypto library) meets none of them still
// ending. Each of eight threads holds a thread-local value whose destructor counts.
std::atomic<int> g_thread_values_freed{0};

void free_thread_value(void* v)
{
    delete static_cast<int*>(v);
    // The destructor takes its time, as a library's per-thread cleanup may.
    std::this_thread::sleep_for(20ms);
    ++g_thread_values_freed;
}

TEST_F(TaskPoolTest, ReleaseReturnsOnceTheIdleThreadsAreGone)
{
    static pthread_key_t key;
    static const int made = pthread_key_create(&key, &free_thread_value);
    ASSERT_EQ(made, 0);
    g_thread_values_freed = 0;
    constexpr int kThreads = 8;
    wz_event go;
    wz_event_create(&go, 1, 0);
    struct Holder {
        wz_event* go;
        wz_event started;
        static void* run(void* p)
        {
            auto* self = static_cast<Holder*>(p);
            pthread_setspecific(key, new int(1));
            wz_event_set(&self->started);
            wz_event_wait(self->go, 0xFFFFFFFFu);
            return nullptr;
        }
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < kThreads; ++i) {
        holders.push_back(std::make_unique<Holder>(Holder{&go, {}}));
        wz_event_create(&holders.back()->started, 1, 0);
        ASSERT_EQ(sl_task_add(&Holder::run, holders.back().get()), 0);
    }
    for (auto& h : holders)
        ASSERT_EQ(wz_event_wait(&h->started, 5000), 1);
    wz_event_set(&go);
    ASSERT_TRUE(wait_for([] { return sl_task::idle_threads() == kThreads; }));
    sl_task::release_idle_threads();
    EXPECT_EQ(g_thread_values_freed.load(), kThreads) << "threads still ending after the release returned";
    EXPECT_EQ(sl_task::live_threads(), 0u);
    for (auto& h : holders)
        wz_event_destroy(&h->started);
    wz_event_destroy(&go);
}

TEST(WzEvent, AutoResetIsConsumedByOneWaitManualResetStays)
{
    wz_event autoev, manual;
    wz_event_create(&autoev, 0, 0);
    wz_event_create(&manual, 0x100 | 1, 0);  // only the low byte counts: manual-reset
    wz_event_set(&autoev);
    EXPECT_EQ(wz_event_wait(&autoev, 0), 1);
    EXPECT_EQ(wz_event_wait(&autoev, 0), 0);
    wz_event_set(&manual);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wz_event_wait(&manual, 0), 1);
    wz_event_reset(&manual);
    EXPECT_EQ(wz_event_wait(&manual, 0), 0);
    wz_event_destroy(&autoev);
    wz_event_destroy(&manual);
}

TEST(WzEvent, InitialStateAndTimedWait)
{
    wz_event ev;
    wz_event_create(&ev, 1, 1);
    EXPECT_EQ(wz_event_wait(&ev, 0), 1);
    wz_event_reset(&ev);
    const auto start = steady_clock::now();
    EXPECT_EQ(wz_event_wait(&ev, 150), 0);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 1500);

    // The set comes from another thread once this one is about to wait; either order must wake it.
    std::atomic<bool> waiting{false};
    testwait::bounded_thread setter([&] {
        while (!waiting.load())
            std::this_thread::yield();
        wz_event_set(&ev);
    });
    waiting = true;
    EXPECT_EQ(wz_event_wait(&ev, 0xFFFFFFFFu), 1);
    setter.join();
    wz_event_destroy(&ev);
}

// Each set of an auto-reset event is consumed by exactly one wait: three sets end three waits and
// leave the event clear. One set of a manual-reset event ends every wait and stays.
TEST(WzEvent, SetWakesOneWaiterOfAutoResetAndAllOfManualReset)
{
    for (const int manual : {0, 1}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        wz_event ev;
        wz_event_create(&ev, manual, 0);
        std::atomic<int> woken{0};
        std::vector<testwait::bounded_thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] { woken += wz_event_wait(&ev, 10000); });
        wz_event_set(&ev);
        if (manual) {
            EXPECT_TRUE(wait_for([&] { return woken.load() == 3; }));
        } else {
            EXPECT_TRUE(wait_for([&] { return woken.load() == 1; }));
            wz_event_set(&ev);
            EXPECT_TRUE(wait_for([&] { return woken.load() == 2; }));
            wz_event_set(&ev);
            EXPECT_TRUE(wait_for([&] { return woken.load() == 3; }));
        }
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(woken.load(), 3);
        // Auto reset: no set was left over, so none woke two waits. Manual: the set stays.
        EXPECT_EQ(wz_event_wait(&ev, 0), manual);
        wz_event_destroy(&ev);
    }
}

TEST(IoContextPool, RoundRobinOverFourContexts)
{
    auto& pool = wz::net_context_pool::instance();
    pool.reset_pick_counter();
    std::vector<wz::io_context*> picks;
    for (int i = 0; i < 5; ++i)
        picks.push_back(&pool.get_io_context());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(picks[i], &pool.context(i % 4));
    EXPECT_NE(picks[0], picks[1]);
}

TEST(IoContextPool, SyncCallRunsOnTheContextAndInlineFromIt)
{
    wz_net_init(nullptr);
    wz_net_init(nullptr);  // second start changes nothing
    auto& ctx = wz::net_context_pool::instance().context(1);
    std::thread::id ran_on;
    bool inner_ran = false;
    ctx.sync_call([&] {
        ran_on = std::this_thread::get_id();
        // From a handler of the same context this must run inline, not deadlock.
        ctx.sync_call([&] { inner_ran = std::this_thread::get_id() == ran_on; });
    });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(inner_ran);

    // A handler that throws does not end the context's thread.
    boost::asio::post(ctx, [] { throw std::runtime_error("handler failure"); });
    int value = 0;
    ctx.sync_call([&] { value = 42; });
    EXPECT_EQ(value, 42);
    wz_net_uninit(nullptr);
}

TEST(IoContextPool, UninitWaitsForPendingWorkAndPoolRestarts)
{
    wz_net_init(nullptr);
    auto& ctx = wz::net_context_pool::instance().context(2);
    std::atomic<bool> fired{false};
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx, 150ms);
    timer->async_wait([&fired, timer](const boost::system::error_code&) { fired = true; });
    const auto start = steady_clock::now();
    wz_net_uninit(nullptr);
    EXPECT_TRUE(fired.load());
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 100);

    wz_net_init(nullptr);
    int value = 0;
    ctx.sync_call([&] { value = 7; });
    EXPECT_EQ(value, 7);
    wz_net_uninit(nullptr);
    EXPECT_FALSE(wz::net_context_pool::instance().running());
}

TEST(IoContextPool, SyncCallWithoutThreadsReturnsFalseAtOnceAndNeverRunsLater)
{
    wz_net_init(nullptr);
    wz_net_uninit(nullptr);
    auto& ctx = wz::net_context_pool::instance().context(3);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::promise<bool>>();
    auto answered = result->get_future();
    std::thread([&ctx, ran, result] { result->set_value(ctx.sync_call([ran] { *ran = true; })); }).detach();
    ASSERT_EQ(answered.wait_for(2s), std::future_status::ready) << "sync_call waited on a stopped context";
    EXPECT_FALSE(answered.get());
    // The refused call may hold its caller's stack: a later start must not run it.
    wz_net_init(nullptr);
    EXPECT_TRUE(ctx.sync_call([] {}));
    EXPECT_FALSE(ran->load());
    wz_net_uninit(nullptr);
}

// Voluntary context switches of the calling thread so far.
long own_voluntary_switches()
{
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_nvcsw;
}

// Callers of one context wait each on their own call: while one waits, the ends of twenty other
// callers' calls on the same context do not wake it (before, each end woke every waiting caller,
// which then queued for the context's one lock). Judged in rounds where at least ten other calls
// ended while the caller waited; a loaded machine may leave a round unjudged.
TEST(IoContextPool, OtherCallersEndsDoNotWakeAWaitingCaller)
{
    wz_net_init(nullptr);
    auto& ctx = wz::net_context_pool::instance().context(2);
    constexpr int kOthers = 20;
    int judged = 0;
    for (int round = 0; round < 8 && judged < 2; ++round) {
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        boost::asio::post(ctx, [opened] { opened.wait(); });
        std::atomic<int> calling{0};
        std::mutex mu;
        std::vector<steady_clock::time_point> starts;
        std::vector<testwait::bounded_thread> others;
        for (int i = 0; i < kOthers; ++i)
            others.emplace_back([&] {
                ++calling;
                ctx.sync_call([&] {
                    const auto t0 = steady_clock::now();
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        starts.push_back(t0);
                    }
                    while (steady_clock::now() - t0 < 300us) {
                    }
                });
            });
        const auto deadline = steady_clock::now() + 10s;
        while (calling.load() < kOthers && steady_clock::now() < deadline)
            std::this_thread::yield();
        std::atomic<bool> posting{false};
        steady_clock::time_point posted, ran;
        long switches = 0;
        testwait::bounded_thread waiter([&] {
            const long before = own_voluntary_switches();
            posted = steady_clock::now();
            posting = true;
            ctx.sync_call([&] { ran = steady_clock::now(); });
            switches = own_voluntary_switches() - before;
        });
        while (!posting.load() && steady_clock::now() < deadline)
            std::this_thread::yield();
        gate.set_value();
        waiter.join();
        for (auto& t : others)
            t.join();
        int ended_while_waiting = 0;
        for (const auto& t : starts)
            ended_while_waiting += t > posted && t < ran ? 1 : 0;
        if (ended_while_waiting < 10)
            continue;
        ++judged;
        EXPECT_LE(switches, 3) << ended_while_waiting << " other calls ended while the caller waited";
    }
    EXPECT_GT(judged, 0) << "no round had ten other calls end while the caller waited";
    wz_net_uninit(nullptr);
}

// A context's thread blocks as soon as it has no work, rather than polling for more for a while: a
// thread that polls holds a core from the rest of a loaded machine, and the scheduler then treats
// it as a hog at its next wake-up. So a caller that waits for each result and works on it before
// posting the next piece finds the thread asleep each time. Work still runs on that thread, in
// order. Each handler notes how often its thread had slept by then.
TEST(IoContextPool, IdleThreadSleepsAtOnceInsteadOfPolling)
{
    wz_net_init(nullptr);
    auto& ctx = wz::net_context_pool::instance().context(1);
    pid_t tid = 0;
    ASSERT_TRUE(ctx.sync_call([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }));
    constexpr int kRounds = 2000;
    std::vector<long> sleptBy(kRounds);
    int ran = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::promise<int> done;
        auto result = done.get_future();
        boost::asio::post(ctx, [&, i, tid] {
            sleptBy[i] = own_voluntary_switches();
            if (static_cast<pid_t>(syscall(SYS_gettid)) == tid)
                ++ran;
            done.set_value(ran);
        });
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), i + 1);
        // The caller's own work on the result, without sleeping: far shorter than a thread that
        // polls after each handler looks for more.
        const auto next = steady_clock::now() + 20us;
        while (steady_clock::now() < next) {
        }
    }
    wz_net_uninit(nullptr);
    EXPECT_EQ(ran, kRounds);
    int slept = 0;
    for (int i = 1; i < kRounds; ++i)
        slept += sleptBy[i] > sleptBy[i - 1] ? 1 : 0;
    // A thread that polled would be found awake in most rounds; one that blocks sleeps in nearly
    // every one (on a loaded machine it may be off the CPU before it blocks now and then).
    EXPECT_GT(slept, kRounds / 2);
}

TEST(IoContextPool, UninitUnderWorkThatNeverEndsReturnsAfterTheDrain)
{
    wz_net_init(nullptr);
    auto& ctx = wz::net_context_pool::instance().context(0);
    // A timer that re-arms itself for ever, as a live connection's heartbeat does.
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto rearm = std::make_shared<std::function<void()>>();
    *rearm = [timer, ticks, weak = std::weak_ptr<std::function<void()>>(rearm)] {
        timer->expires_after(10ms);
        timer->async_wait([ticks, weak](const boost::system::error_code& ec) {
            ++*ticks;
            if (auto again = weak.lock(); again && !ec)
                (*again)();
        });
    };
    boost::asio::post(ctx, [rearm] { (*rearm)(); });
    auto released = std::async(std::launch::async, [] { wz_net_uninit(nullptr); });
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready) << "uninit waited for work that never ends";
    EXPECT_GT(ticks->load(), 0);
    EXPECT_FALSE(wz::net_context_pool::instance().running());
    // The pool starts again and the waiting work goes on.
    wz_net_init(nullptr);
    const int before = ticks->load();
    EXPECT_TRUE(wait_for([&] { return ticks->load() > before; }, 10s));
    boost::asio::post(ctx, [timer] { timer->cancel(); });
    rearm.reset();
    wz_net_uninit(nullptr);
}

// A process that leaves with the pool running and whose first TLS use was on a pool thread: the
// threads have ended before OpenSSL cleans up at exit.
TEST(IoContextPool, ThreadsEndBeforeTheTlsLibraryIsCleanedUpAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL not yet set up
    EXPECT_EXIT(
        {
            wz_net_init(nullptr);
            OPENSSL_atexit(+[] {
                if (wz::net_context_pool::instance().running())
                    _exit(3);
            });
            wz::net_context_pool::instance().context(0).sync_call([] { wznet::ssl_context_manager::instance(); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
