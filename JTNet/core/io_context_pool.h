// The SDK's four I/O contexts, each run by one thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace wz {

class io_context : public boost::asio::io_context {
public:
    // Runs f on this context's thread and returns when it has run; inline when the caller
    // already is that thread. A handler destroyed without running ends the wait.
    template <typename F>
    void sync_call(F&& f)
    {
        if (get_executor().running_in_this_thread()) {
            f();
            return;
        }
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        boost::asio::post(*this, [fn = std::forward<F>(f), p = std::move(done)]() mutable {
            try {
                fn();
            } catch (...) {
            }
            p.set_value();
        });
        try {
            finished.get();
        } catch (const std::future_error&) {
        }
    }
};

struct net_context_tag {};

template <typename Tag>
class io_context_pool {
public:
    static constexpr size_t kSize = 4;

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
            guards_[i].emplace(contexts_[i].get_executor());
            threads_[i] = std::thread([ctx = &contexts_[i]] { run_context(*ctx); });
        }
        running_ = true;
    }

    // Releases the work guards and joins the threads; pending work on a context runs first.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        for (auto& guard : guards_)
            guard.reset();
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
        running_ = false;
    }

    bool running()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

    // Test-only: restart the round robin.
    void reset_pick_counter() { pick_.store(0); }

    ~io_context_pool() { stop(); }

private:
    io_context_pool() = default;

    static void run_context(io_context& ctx)
    {
        // A handler that throws must not end the context's thread.
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
            }
        }
    }

    using guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::array<io_context, kSize> contexts_;
    std::array<std::thread, kSize> threads_;
    std::atomic<uint64_t> pick_{0};
    std::array<std::optional<guard_t>, kSize> guards_;
    std::mutex mutex_;
    bool running_ = false;
};

using net_context_pool = io_context_pool<net_context_tag>;

}  // namespace wz

// Start and stop the SDK's I/O contexts; the argument is not used. Both return 0.
int wz_net_init(void* unused);
int wz_net_uninit(void* unused);
