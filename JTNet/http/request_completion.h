// The end of one async_post request, and the handle async_post gives back. Whoever comes first runs
// the request: the client's I/O thread, once the handle is dropped or released (the callback then
// runs there, and a waiting thread sleeps until it has), or a thread that waits on the handle
// before that, which then runs the exchange itself as post does, on its own thread with the
// callback before the wait returns. A caller that waits for each result so sleeps on its socket,
// with no hand-over between threads; one that drops the handle at once starts the request at once.
//
// A release may first write the request on the client's idle kept connection from the releasing
// thread (see connection_lease.h); the I/O thread then takes the exchange over and reads the answer.
//
// A stop of the client comes first of all: a request issued before it never starts afterwards,
// however its handle is held, and a wait on it returns at once.
#pragma once

#include "request_registry.h"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace wz {

class io_context;

class request_completion : public request_record, public std::enable_shared_from_this<request_completion> {
public:
    enum class road {
        io,       // on the I/O thread
        here,     // on the waiting thread, as post does
        stopped,  // ended by a stop: the callback with app_stopped, on the I/O thread
    };
    using job_type = std::function<void(road, request_record&)>;
    // What the releasing thread may do before the I/O thread's turn is posted: write the request
    // on an idle kept connection, so the I/O thread's wake-up overlaps the device's work.
    using early_type = std::function<void(const request_record&)>;

    request_completion(io_context& ioc, std::shared_ptr<request_registry> registry)
        : ioc_(ioc), registry_(std::move(registry))
    {
    }
    ~request_completion() override;

    // For the client, in this order: the request's job, then its place among the client's
    // requests (from then on a stop reaches it).
    void set_job(job_type job) { job_ = std::move(job); }
    // Set with the job, never changed afterwards: the releasing thread reads it while a stop may
    // end the job.
    void set_early(early_type early) { early_ = std::move(early); }
    void enlist();

    // Returns once the request has ended: its callback has run, or it ended without one (a stop
    // that drops callbacks, a context that went away). A request not yet handed over runs on the
    // calling thread. False, at once, when the calling thread holds the request itself (the I/O
    // thread while it has it or its turn is coming, or the callback of a request that this thread
    // runs), which could never end then.
    bool wait();
    bool done() const;
    // Once ended: the first code its callback was given, or app_stopped when a stop ended it
    // without a call. False while it has not ended.
    bool result(boost::system::error_code& first) const;
    // Gives the request to the I/O thread, unless it has started, ended or been given already.
    void hand_over() noexcept;

    // The I/O thread's turn: runs the job when the request is still to run.
    void run_on_io();
    // The request has ended (every holder of its callback is gone).
    void finish();
    // Called with every result the callback is given.
    void note_result(boost::system::error_code first);

    void end_stopped(bool call_back) override;

private:
    io_context& ioc_;
    std::shared_ptr<request_registry> registry_;
    job_type job_;
    early_type early_;
};

// What async_post returns: dropped or released without a wait, the request goes to the client's
// I/O thread; waited on first, the waiting thread runs it. Keeping it without either holds the
// request back, until the handle goes or the client stops.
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

    // See request_completion::wait; false without a request. Several threads may wait at once.
    bool wait() { return c_ && c_->wait(); }
    bool done() const { return !c_ || c_->done(); }
    // See request_completion::result; false without a request.
    bool result(boost::system::error_code& first) const { return c_ && c_->result(first); }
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

    void note_result(boost::system::error_code first) const
    {
        if (auto c = c_.lock())
            c->note_result(first);
    }

private:
    std::weak_ptr<request_completion> c_;
};

}  // namespace wz
