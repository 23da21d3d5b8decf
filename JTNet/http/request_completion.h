// The end of one async_post request, and the handle async_post gives back. Whoever comes first runs
// the request: the client's I/O thread, once the handle is dropped or released (the callback then
// runs there, and a waiting thread sleeps until it has), or a thread that waits on the handle
// before that, which then runs the exchange itself as post does, on its own thread with the
// callback before the wait returns. A caller that waits for each result so sleeps on its socket,
// with no hand-over between threads; one that drops the handle at once starts the request at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace wz {

class io_context;

class request_completion : public std::enable_shared_from_this<request_completion> {
public:
    // here: true on the waiting thread (post's road), false on the I/O thread.
    using job_type = std::function<void(bool here)>;

    explicit request_completion(io_context& ioc) : ioc_(ioc) {}
    request_completion(const request_completion&) = delete;
    request_completion& operator=(const request_completion&) = delete;

    // Returns once the request has ended: its callback has run, or it ended without one (a stop
    // that drops callbacks, a context that went away). False, at once, when called on the I/O
    // thread while that thread has the request, which could never end then.
    bool wait();
    bool done() const;
    // Gives the request to the I/O thread, unless it has started or been given already.
    void hand_over() noexcept;

    // For the client: the request's job, set once before the completion is shared.
    void set_job(job_type job) { job_ = std::move(job); }
    // The I/O thread's turn: the job when the request is still to run.
    job_type take();
    // The request has ended (every holder of its callback is gone).
    void finish();

private:
    enum class state { queued, taken, claimed, done };

    io_context& ioc_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    state state_ = state::queued;
    bool handed_ = false;
    job_type job_;
};

// What async_post returns: dropped or released without a wait, the request goes to the client's
// I/O thread; waited on first, the waiting thread runs it. Keeping it without either holds the
// request back.
class async_request {
public:
    async_request() = default;
    explicit async_request(std::shared_ptr<request_completion> c) : c_(std::move(c)) {}
    ~async_request() { release(); }
    async_request(async_request&& o) noexcept : c_(std::move(o.c_)) {}
    async_request& operator=(async_request&& o) noexcept
    {
        if (this != &o) {
            release();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    async_request(const async_request&) = delete;
    async_request& operator=(const async_request&) = delete;

    // See request_completion::wait; false without a request.
    bool wait() { return c_ && c_->wait(); }
    bool done() const { return !c_ || c_->done(); }
    // Starts the request on the I/O thread now; a later wait sleeps until it has ended.
    void release() noexcept
    {
        if (c_)
            c_->hand_over();
    }

private:
    std::shared_ptr<request_completion> c_;
};

// Kept inside a request's callback: when the last copy of the callback goes, called or not, the
// request has ended.
class completion_mark {
public:
    explicit completion_mark(std::weak_ptr<request_completion> c) : c_(std::move(c)) {}
    ~completion_mark()
    {
        if (auto c = c_.lock())
            c->finish();
    }
    completion_mark(const completion_mark&) = delete;
    completion_mark& operator=(const completion_mark&) = delete;

private:
    std::weak_ptr<request_completion> c_;
};

}  // namespace wz
