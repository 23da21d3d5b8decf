// The SDK's four I/O contexts, each run by one thread.
#pragma once

#include "hl/crypto/tls_library.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace wz {

class io_context : public boost::asio::io_context {
public:
    // Runs f on this context's thread and returns when it has run; inline when the caller
    // already is that thread. False, at once, when no thread runs the context (before the start
    // or after the stop of its pool): f then never runs, not even on a later start, since it may
    // hold the caller's stack. A handler destroyed without running ends the wait as well.
    template <typename F>
    bool sync_call(F&& f)
    {
        if (get_executor().running_in_this_thread()) {
            f();
            return true;
        }
        auto call = std::make_shared<pending_call>();
        {
            std::lock_guard<std::mutex> lock(served_->mu);
            if (!served_->served)
                return false;
        }
        try {
            boost::asio::post(*this, [fn = std::forward<F>(f), guard = call_guard{served_, call}]() mutable {
                if (guard.begin()) {
                    try {
                        fn();
                    } catch (...) {
                    }
                    guard.call->ran = true;
                }
            });
        } catch (...) {
            return false;
        }
        std::unique_lock<std::mutex> lock(served_->mu);
        served_->cv.wait(lock, [&] {
            return call->state == pending_call::done || (!served_->served && call->state == pending_call::waiting);
        });
        if (call->state == pending_call::done)
            return call->ran;
        call->state = pending_call::abandoned;
        return false;
    }

    // Whether a thread runs the context: a pool marks its contexts, a context run by its owner
    // counts as served.
    void set_served(bool served)
    {
        std::lock_guard<std::mutex> lock(served_->mu);
        served_->served = served;
        served_->cv.notify_all();
    }

    // Waits until no thread runs the context any more; false when the time came first.
    bool wait_unserved_until(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(served_->mu);
        return served_->cv.wait_until(lock, until, [&] { return !served_->served; });
    }

private:
    // Shared with the posted calls: a handler destroyed with the context still finds it.
    struct served_state {
        std::mutex mu;
        std::condition_variable cv;
        bool served = true;
    };
    struct pending_call {
        enum { waiting, running, done, abandoned } state = waiting;
        bool ran = false;
    };
    // Marks the call done when its handler goes, whether it ran or was destroyed unrun.
    struct call_guard {
        std::shared_ptr<served_state> served;
        std::shared_ptr<pending_call> call;
        call_guard(std::shared_ptr<served_state> s, std::shared_ptr<pending_call> c)
            : served(std::move(s)), call(std::move(c))
        {
        }
        call_guard(call_guard&& o) noexcept = default;
        call_guard(const call_guard&) = delete;
        // False when the caller gave up waiting: the call must not run.
        bool begin()
        {
            std::lock_guard<std::mutex> lock(served->mu);
            if (call->state != pending_call::waiting)
                return false;
            call->state = pending_call::running;
            return true;
        }
        ~call_guard()
        {
            if (!call)
                return;
            std::lock_guard<std::mutex> lock(served->mu);
            if (call->state != pending_call::abandoned)
                call->state = pending_call::done;
            served->cv.notify_all();
        }
    };

    std::shared_ptr<served_state> served_ = std::make_shared<served_state>();
};

struct net_context_tag {};

template <typename Tag>
class io_context_pool {
public:
    static constexpr size_t kSize = 4;
    static constexpr std::chrono::milliseconds kDrain{1000};

    static io_context_pool& instance()
    {
        static io_context_pool pool;
        return pool;
    }

    // Round robin: context i mod 4 for the i-th pick.
    io_context& get_io_context() { return contexts_[pick_.fetch_add(1) % kSize]; }
    io_context& context(size_t i) { return contexts_[i % kSize]; }

    // Starts the four threads; a second start while they run changes nothing.
    void start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_)
            return;
        for (size_t i = 0; i < kSize; ++i) {
            contexts_[i].restart();
            contexts_[i].set_served(true);
            guards_[i].emplace(contexts_[i].get_executor());
            threads_[i] = std::thread([ctx = &contexts_[i]] { run_context(*ctx); });
        }
        running_ = true;
    }

    // Releases the work guards and joins the threads; pending work on a context runs first, for
    // up to `drain`. Work that is still there then (a live connection's timers re-arm for ever)
    // stays queued and the contexts stop, so a release under live objects cannot hang.
    void stop(std::chrono::milliseconds drain = kDrain)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        for (auto& guard : guards_)
            guard.reset();
        const auto until = std::chrono::steady_clock::now() + drain;
        for (auto& ctx : contexts_)
            if (!ctx.wait_unserved_until(until))
                ctx.stop();
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
        running_ = false;
    }

    // Read without the lock, which a stop holds while the contexts drain.
    bool running() const { return running_.load(); }

    // Test-only: restart the round robin.
    void reset_pick_counter() { pick_.store(0); }

    ~io_context_pool() { stop(); }

private:
    io_context_pool()
    {
        hl::set_up_tls_library();  // its exit clean-up then runs after the threads are joined
        for (auto& ctx : contexts_)
            ctx.set_served(false);
    }

    static void run_context(io_context& ctx)
    {
        // A handler that throws must not end the context's thread.
        for (;;) {
            try {
                // Blocks as soon as there is no work: a thread that polled on instead would hold a
                // core from the rest of a loaded machine and lose the scheduler's favour at its
                // next wake-up.
                ctx.run();
                break;
            } catch (...) {
            }
        }
        ctx.set_served(false);
    }

    using guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::array<io_context, kSize> contexts_;
    std::array<std::thread, kSize> threads_;
    std::atomic<uint64_t> pick_{0};
    std::array<std::optional<guard_t>, kSize> guards_;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
};

using net_context_pool = io_context_pool<net_context_tag>;

}  // namespace wz

// Whether the SDK's I/O contexts run: every flat entry point but the stops fails at once when
// they do not (before JTNetInit, after JTNetRelease).
inline bool wz_net_running() { return wz::net_context_pool::instance().running(); }

// Start and stop the SDK's I/O contexts; the argument is not used. Both return 0.
int wz_net_init(void* unused);
int wz_net_uninit(void* unused);
