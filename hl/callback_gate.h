// What lets an object's stop end its deliveries to the caller without holding a lock across them.
// A delivery passes the gate while it is open and holds its pass while the caller's callback runs;
// no lock of the object is held meanwhile, so the callback may call any entry of the object back,
// its stop and destroy among them.
//
// close() shuts the gate (no delivery begins afterwards) and waits for the deliveries under way on
// other threads, so that once a stop returns no callback runs and none starts. It never waits for
// its own thread's delivery (a stop from inside the callback), nor, when it is itself called from
// inside a delivery, for another thread that is ending something from inside a delivery as well:
// two callbacks that end each other's objects both return. close_within() waits no longer than
// its limit: a callback that never returns (one waiting for the very thread that stops) cannot
// hold the stop for good; no delivery begins afterwards all the same.
//
// A stop that would wait for a worker thread of its object (a join, a done event) skips that wait
// when it runs inside any delivery (`in_delivery()`): the worker may be the very thread it runs on,
// or be held in a callback that waits for this one. The gate already keeps every later callback
// away; the worker ends by itself and owns what it still uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hl {

class callback_gate {
    struct state;

    // What every gate knows of a thread: the passes it holds and whether it is closing a gate from
    // inside one of them.
    struct thread_marks {
        std::atomic<int> closing{0};
        std::vector<state*> held;  // one entry per pass this thread holds
    };
    static thread_marks& marks()
    {
        thread_local thread_marks m;
        return m;
    }

    struct holder {
        std::thread::id id;
        const std::atomic<int>* closing;  // the holder's marks; valid while its pass lives
    };
    struct state {
        std::mutex mu;
        std::condition_variable cv;
        bool closed = true;
        std::vector<holder> inside;
    };

public:
    class pass {
    public:
        pass() = default;
        pass(pass&& o) noexcept : s_(std::move(o.s_)) {}
        pass& operator=(pass&& o) noexcept
        {
            if (this != &o) {
                leave();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        pass(const pass&) = delete;
        pass& operator=(const pass&) = delete;
        ~pass() { leave(); }
        explicit operator bool() const { return s_ != nullptr; }

    private:
        friend class callback_gate;
        explicit pass(std::shared_ptr<state> s) : s_(std::move(s)) {}
        // On the thread that entered: a pass is never handed to another thread.
        void leave()
        {
            if (!s_)
                return;
            {
                std::lock_guard<std::mutex> lock(s_->mu);
                const auto self = std::this_thread::get_id();
                auto it = std::find_if(s_->inside.begin(), s_->inside.end(), [&](const holder& h) { return h.id == self; });
                if (it != s_->inside.end())
                    s_->inside.erase(it);
                s_->cv.notify_all();
            }
            auto& held = marks().held;
            auto it = std::find(held.begin(), held.end(), s_.get());
            if (it != held.end())
                held.erase(it);
            s_.reset();
        }

        std::shared_ptr<state> s_;
    };

    callback_gate() : s_(std::make_shared<state>()) {}
    callback_gate(const callback_gate&) = delete;
    callback_gate& operator=(const callback_gate&) = delete;

    // A pass while the gate is open; an empty one once it is shut.
    pass enter()
    {
        auto& m = marks();
        {
            std::lock_guard<std::mutex> lock(s_->mu);
            if (s_->closed)
                return pass();
            s_->inside.push_back(holder{std::this_thread::get_id(), &m.closing});
        }
        m.held.push_back(s_.get());
        return pass(s_);
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->closed = false;
    }

    // No delivery begins after this; returns at once.
    void shut()
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->closed = true;
    }

    bool is_open() const
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        return !s_->closed;
    }

    // Shuts the gate and waits for the deliveries under way (see the head of this file).
    void close()
    {
        (void)close_waiting([this](std::unique_lock<std::mutex>& lock, const auto& done) {
            s_->cv.wait(lock, done);
            return true;
        });
    }

    // The same, waiting at most `limit`: false when a delivery on another thread was still under
    // way then (the gate is shut all the same).
    bool close_within(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        return close_waiting([this, until](std::unique_lock<std::mutex>& lock, const auto& done) {
            return s_->cv.wait_until(lock, until, done);
        });
    }

    // Whether this thread is inside a delivery through this gate.
    bool inside() const
    {
        const auto& held = marks().held;
        return std::find(held.begin(), held.end(), s_.get()) != held.end();
    }

    // Whether this thread is inside a delivery through any gate.
    static bool in_delivery() { return !marks().held.empty(); }

private:
    template <class Wait>
    bool close_waiting(Wait wait)
    {
        auto& m = marks();
        const bool from_inside = !m.held.empty();
        if (from_inside) {
            // Closers waiting for one of this thread's deliveries stop waiting for it now.
            ++m.closing;
            for (state* s : m.held) {
                std::lock_guard<std::mutex> lock(s->mu);
                s->cv.notify_all();
            }
        }
        bool settled;
        {
            std::unique_lock<std::mutex> lock(s_->mu);
            s_->closed = true;
            const auto self = std::this_thread::get_id();
            settled = wait(lock, [&] {
                return std::all_of(s_->inside.begin(), s_->inside.end(), [&](const holder& h) {
                    return h.id == self || (from_inside && h.closing->load() > 0);
                });
            });
        }
        if (from_inside)
            --m.closing;
        return settled;
    }

    std::shared_ptr<state> s_;
};

}  // namespace hl
