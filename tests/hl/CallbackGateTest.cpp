// The callback gate on its own: a close waits for deliveries on other threads and never for its
// own; two deliveries that close each other's gates both return; nothing passes a shut gate; a
// reopened gate passes again; a bounded close gives up on a delivery that outlasts its limit, and
// nothing passes afterwards. Every wait has a deadline: a close that hangs fails the case.
#include <gtest/gtest.h>

#include "hl/callback_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Runs fn on a thread; true when it returned within the bound (the thread is left behind
// otherwise, and the case fails).
bool returns_within(std::function<void()> fn, std::chrono::milliseconds bound = kBound)
{
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(bound) == std::future_status::ready;
}

TEST(CallbackGate, NothingPassesAShutGateAndAReopenedOnePassesAgain)
{
    hl::callback_gate g;
    EXPECT_FALSE(g.enter()) << "a new gate is shut";
    g.open();
    {
        auto p = g.enter();
        EXPECT_TRUE(p);
        EXPECT_TRUE(g.inside());
        EXPECT_TRUE(hl::callback_gate::in_delivery());
    }
    EXPECT_FALSE(g.inside());
    EXPECT_FALSE(hl::callback_gate::in_delivery());
    g.shut();
    EXPECT_FALSE(g.enter());
    g.open();
    EXPECT_TRUE(g.enter());
    g.close();
    EXPECT_FALSE(g.enter());
}

TEST(CallbackGate, CloseWaitsForADeliveryOnAnotherThread)
{
    hl::callback_gate g;
    g.open();
    std::promise<void> entered, release;
    auto r = release.get_future().share();
    std::atomic<bool> delivery_ended{false};
    std::thread t([&] {
        auto p = g.enter();
        entered.set_value();
        r.wait();
        delivery_ended = true;
    });
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        g.close();
        closed = true;
        EXPECT_TRUE(delivery_ended.load()) << "the close returned while a delivery ran";
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load());
    release.set_value();
    t.join();
    closer.join();
    EXPECT_TRUE(closed.load());
}

TEST(CallbackGate, ACloseFromInsideADeliveryDoesNotWaitForItself)
{
    hl::callback_gate g;
    g.open();
    EXPECT_TRUE(returns_within([&] {
        auto p = g.enter();
        g.close();
        EXPECT_FALSE(g.enter());
    }));
}

TEST(CallbackGate, TwoDeliveriesClosingEachOthersGatesBothReturn)
{
    hl::callback_gate a, b;
    a.open();
    b.open();
    std::atomic<int> inside{0};
    auto run = [&inside](hl::callback_gate& mine, hl::callback_gate& theirs) {
        auto p = mine.enter();
        ++inside;
        while (inside.load() < 2)
            std::this_thread::yield();
        theirs.close();
    };
    EXPECT_TRUE(returns_within([&] {
        std::thread x([&] { run(a, b); });
        std::thread y([&] { run(b, a); });
        x.join();
        y.join();
    }));
}

TEST(CallbackGate, AnOutsideCloseWaitsForADeliveryThatIsClosingFromInside)
{
    hl::callback_gate g;
    g.open();
    std::promise<void> closing, release;
    auto r = release.get_future().share();
    std::atomic<bool> delivery_ended{false};
    std::thread inner([&] {
        auto p = g.enter();
        g.close();  // its own: returns at once
        closing.set_value();
        r.wait();
        delivery_ended = true;
    });
    closing.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread outer([&] {
        g.close();
        closed = true;
        EXPECT_TRUE(delivery_ended.load());
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load()) << "the delivery's thread still runs the caller's code";
    release.set_value();
    inner.join();
    outer.join();
}

TEST(CallbackGate, AClosingDeliveryWaitsForADeliveryThatIsNotClosing)
{
    hl::callback_gate g;
    g.open();
    std::promise<void> entered, release;
    auto r = release.get_future().share();
    std::atomic<bool> other_ended{false};
    std::thread other([&] {
        auto p = g.enter();
        entered.set_value();
        r.wait();
        other_ended = true;
    });
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread inner([&] {
        auto p = g.enter();
        g.close();
        closed = true;
        EXPECT_TRUE(other_ended.load());
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load());
    release.set_value();
    other.join();
    inner.join();
}

TEST(CallbackGate, APassOutlivesItsGate)
{
    auto g = std::make_unique<hl::callback_gate>();
    g->open();
    auto p = g->enter();
    g->close();
    g.reset();  // the object that owned the gate is gone; the delivery ends afterwards
    EXPECT_TRUE(hl::callback_gate::in_delivery());
    p = hl::callback_gate::pass();
    EXPECT_FALSE(hl::callback_gate::in_delivery());
}

// A delivery held on another thread: the bounded close waits for it while it leaves within the
// limit, and gives up at the limit on one that does not; nothing passes the gate either way. From
// inside its own delivery it returns at once.
TEST(CallbackGate, ABoundedCloseWaitsUpToItsLimit)
{
    struct row {
        const char* name;
        std::chrono::milliseconds limit;
        bool leaves_in_time;
    };
    for (const row& r : {row{"leaves in time", 10s, true}, row{"outlasts the limit", 200ms, false}}) {
        hl::callback_gate g;
        g.open();
        std::promise<void> entered, release;
        auto held = release.get_future().share();
        std::atomic<bool> delivery_ended{false};
        std::thread t([&] {
            auto p = g.enter();
            entered.set_value();
            held.wait();
            delivery_ended = true;
        });
        entered.get_future().wait();
        const auto began = std::chrono::steady_clock::now();
        auto closed = std::async(std::launch::async, [&] { return g.close_within(r.limit); });
        if (r.leaves_in_time) {
            EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << r.name << ": returned while a delivery ran";
            release.set_value();
            ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready) << r.name;
            EXPECT_TRUE(closed.get()) << r.name;
            EXPECT_TRUE(delivery_ended.load()) << r.name;
        } else {
            ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready) << r.name << ": the close outlived its limit";
            EXPECT_FALSE(closed.get()) << r.name;
            EXPECT_GE(std::chrono::steady_clock::now() - began, r.limit) << r.name;
            EXPECT_FALSE(delivery_ended.load()) << r.name;
            release.set_value();
        }
        t.join();
        EXPECT_FALSE(g.enter()) << r.name;
    }
    {
        hl::callback_gate g;
        g.open();
        EXPECT_TRUE(returns_within([&] {
            auto p = g.enter();
            EXPECT_TRUE(g.close_within(10s));
        }, 5s));
    }
}

}  // namespace
