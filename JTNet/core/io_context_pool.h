// The SDK's four I/O contexts, each run by one thread.
#pragma once

#include "hl/crypto/tls_library.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace wz {

class io_context : public boost::asio::io_context {
public:
    // Runs f on this context's thread and returns when it has run; inline when the caller
    // already is that thread. False, at once, when no thread runs the context (before the start
    // or after the stop of its pool): f then never runs, not even on a later start, since it may
    // hold the caller's stack. A handler destroyed without running ends the wait as well.
    //
    // Each call waits on a state of its own: the end of one caller's call wakes that caller only,
    // and callers of one context take no common lock but to enter and leave the list of waits
    // that a stop ends.
    template <typename F>
    bool sync_call(F&& f)
    {
        if (get_executor().running_in_this_thread()) {
            f();
            return true;
        }
        auto call = std::make_shared<pending_call>();
        if (!served_->enter(call.get()))
            return false;
        const waiting_entry entry{served_, call.get()};
        try {
            boost::asio::post(*this, [fn = std::forward<F>(f), guard = call_guard{call}]() mutable {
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
        std::unique_lock<std::mutex> lock(call->mu);
        call->cv.wait(lock, [&] {
            return call->state == pending_call::done || (call->unserved && call->state == pending_call::waiting);
        });
        if (call->state == pending_call::done)
            return call->ran;
        call->state = pending_call::abandoned;
        return false;
    }

    // Whether a thread runs the context: a pool marks its contexts, a context run by its owner
    // counts as served. Unserved ends the wait of every call whose handler has not begun.
    void set_served(bool served) { served_->set(served); }

    // Waits until no thread runs the context any more; false when the time came first.
    bool wait_unserved_until(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(served_->mu);
        return served_->cv.wait_until(lock, until, [&] { return !served_->served; });
    }

    // Work that no drain would see end (a name lookup waiting on a silent name server) leaves
    // here how to end it, for as long as it keeps the registration; the pool's stop ends such
    // work before it lets the context drain. end runs on the stopping thread, so it only posts.
    std::shared_ptr<void> add_ender(std::function<void()> end)
    {
        auto list = enders_;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(list->mu);
            id = ++list->last;
            list->entries.emplace_back(id, std::move(end));
        }
        // The list outlives the context for a registration that does.
        return std::shared_ptr<void>(nullptr, [list, id](void*) {
            std::lock_guard<std::mutex> lock(list->mu);
            auto& e = list->entries;
            e.erase(std::remove_if(e.begin(), e.end(), [id](const auto& x) { return x.first == id; }), e.end());
        });
    }
    void end_endless_work()
    {
        std::vector<std::pair<uint64_t, std::function<void()>>> entries;
        {
            std::lock_guard<std::mutex> lock(enders_->mu);
            entries = enders_->entries;
        }
        for (auto& e : entries)
            e.second();
    }

private:
    // One call's wait, shared with its posted handler.
    struct pending_call {
        std::mutex mu;
        std::condition_variable cv;
        enum { waiting, running, done, abandoned } state = waiting;
        bool ran = false;
        bool unserved = false;  // the context lost its thread while the call waited
        pending_call* prev = nullptr;  // the list of waiting calls, under served_state::mu
        pending_call* next = nullptr;
    };

    // Whether a thread runs the context, and the calls waiting on it. Shared with the waiting
    // calls: a call that outlives the context still leaves the list.
    struct served_state {
        std::mutex mu;
        std::condition_variable cv;
        bool served = true;
        pending_call* waiting = nullptr;

        // Lists the call; false when no thread runs the context.
        bool enter(pending_call* c)
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!served)
                return false;
            c->next = waiting;
            if (waiting)
                waiting->prev = c;
            waiting = c;
            return true;
        }
        void leave(pending_call* c)
        {
            std::lock_guard<std::mutex> lock(mu);
            (c->prev ? c->prev->next : waiting) = c->next;
            if (c->next)
                c->next->prev = c->prev;
        }
        void set(bool on)
        {
            std::lock_guard<std::mutex> lock(mu);
            served = on;
            if (!on)
                for (pending_call* c = waiting; c; c = c->next) {
                    std::lock_guard<std::mutex> call_lock(c->mu);
                    c->unserved = true;
                    c->cv.notify_all();
                }
            cv.notify_all();
        }
    };

    // Takes a call off the list when its caller stops waiting.
    struct waiting_entry {
        std::shared_ptr<served_state> served;
        pending_call* call;
        waiting_entry(std::shared_ptr<served_state> s, pending_call* c) : served(std::move(s)), call(c) {}
        waiting_entry(const waiting_entry&) = delete;
        waiting_entry& operator=(const waiting_entry&) = delete;
        ~waiting_entry() { served->leave(call); }
    };

    // Marks the call done when its handler goes, whether it ran or was destroyed unrun.
    struct call_guard {
        std::shared_ptr<pending_call> call;
        explicit call_guard(std::shared_ptr<pending_call> c) : call(std::move(c)) {}
        call_guard(call_guard&& o) noexcept = default;
        call_guard(const call_guard&) = delete;
        // False when the caller gave up waiting: the call must not run.
        bool begin()
        {
            std::lock_guard<std::mutex> lock(call->mu);
            if (call->state != pending_call::waiting)
                return false;
            call->state = pending_call::running;
            return true;
        }
        ~call_guard()
        {
            if (!call)
                return;
            {
                std::lock_guard<std::mutex> lock(call->mu);
                if (call->state != pending_call::abandoned)
                    call->state = pending_call::done;
            }
            // After the unlock, so that the woken caller does not wait for the lock; the call
            // lives on in this guard.
            call->cv.notify_one();
        }
    };

    std::shared_ptr<served_state> served_ = std::make_shared<served_state>();
    struct ender_list {
        std::mutex mu;
        uint64_t last = 0;
        std::vector<std::pair<uint64_t, std::function<void()>>> entries;
    };
    std::shared_ptr<ender_list> enders_ = std::make_shared<ender_list>();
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
        for (auto& ctx : contexts_)
            ctx.end_endless_work();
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
    // Whether the calling thread is one of the pool's (its stop could not join it).
    bool on_own_thread()
    {
        for (auto& ctx : contexts_)
            if (ctx.get_executor().running_in_this_thread())
                return true;
        return false;
    }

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
