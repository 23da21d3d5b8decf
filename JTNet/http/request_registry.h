// The requests of one HTTP client that have not ended, so that a stop reaches each of them however
// its caller holds it: queued behind a handle nobody has waited on or released yet, run by the I/O
// thread, or run by a waiting thread on its own. A stop marks every request issued before it:
// such a request never starts, a thread that runs one ends its exchange at once, and the stop
// returns only when none of them can still call back.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wz {

class request_registry;

// One request from its issue to its end, as the client's stop sees it.
class request_record {
public:
    enum class state {
        queued,    // issued, run by nobody yet
        io,        // the I/O thread runs it; its callback sits in the client
        here,      // a thread runs it on its own, its callback included
        stopping,  // a stop ends it
        done,
    };

    request_record() = default;
    virtual ~request_record() = default;
    request_record(const request_record&) = delete;
    request_record& operator=(const request_record&) = delete;

    // Set by a stop; read without a lock by the exchange of a thread that runs the request.
    const std::atomic<bool>& stop_flag() const { return stopped_; }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // A stop's end of a queued request, on the I/O thread (or on the stop's own thread when no
    // thread runs the context): the callback with app_stopped, or none when dropped.
    virtual void end_stopped(bool call_back) { (void)call_back; }

private:
    friend class request_registry;
    request_record* prev_ = nullptr;
    request_record* next_ = nullptr;
    bool listed_ = false;
    uint64_t generation_ = 0;
    state state_ = state::queued;
    std::thread::id runner_;
    bool dropped_ = false;
    bool handed_ = false;
    bool has_result_ = false;
    boost::system::error_code result_;
    std::weak_ptr<request_record> owner_;
    std::atomic<bool> stopped_{false};
};

class request_registry {
public:
    using state = request_record::state;

    // stopped: the result of a request a stop ended without calling it back.
    explicit request_registry(boost::system::error_code stopped) : stopped_code_(stopped) {}
    request_registry(const request_registry&) = delete;
    request_registry& operator=(const request_registry&) = delete;

    // Lists a request queued behind its handle (owner: what keeps it alive while a stop ends it).
    void enlist_queued(request_record& r, std::weak_ptr<request_record> owner);
    // Lists a request the calling thread runs now.
    void enlist_here(request_record& r);
    // Takes a record off the list without ending it (one destroyed before its end).
    void delist(request_record& r);

    // A release: true when the queued request is now promised to the I/O thread (the caller posts
    // its turn); false when it runs, has ended or was given already. given_back undoes it when
    // the turn could not be posted.
    bool hand_over(request_record& r);
    void given_back(request_record& r);
    // The I/O thread's turn: true when the request was queued and is now the I/O thread's.
    bool take_for_io(request_record& r);

    enum class claim { run_here, ended, would_block };
    // A waiting thread's turn: run_here when the request was queued and not handed over (this
    // thread now runs it); otherwise waits until it has ended. would_block, at once, when this
    // thread holds the request itself (the I/O thread, io_thread set, or the thread that runs it
    // here).
    claim claim_or_wait(request_record& r, bool io_thread);

    // The request has ended; every thread waiting on it wakes.
    void finish(request_record& r);
    state state_of(const request_record& r) const;

    // Whether a thread that ran the request may call its callback: false once a stop dropped it.
    bool may_call_back(const request_record& r) const;
    // The first code the request's callback was given.
    void set_result(request_record& r, boost::system::error_code first);
    // What the request ended with: its callback's first code, or `stopped` when a stop ended it
    // without one; nothing while it runs.
    bool result(const request_record& r, boost::system::error_code& out) const;

    struct stop_mark {
        uint64_t generation = 0;
        std::vector<std::shared_ptr<request_record>> queued;  // now the stop's to end
    };
    // Marks every listed request stopped (with drop, its callback is never called). Queued ones
    // are handed to the stop.
    stop_mark mark_stopped(bool drop);
    // Waits until every request listed before the mark that another thread runs on its own has
    // ended.
    void wait_ended(const stop_mark& mark);
    // Changes with every stop: work started under an older generation reports nothing.
    uint64_t generation() const;

private:
    void link(request_record& r);
    void unlink(request_record& r);

    const boost::system::error_code stopped_code_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
    request_record* head_ = nullptr;
};

// Ends a request run on the calling thread when the scope is left, however it is left.
class request_scope {
public:
    request_scope(request_registry& registry, request_record& r) : registry_(registry), r_(r) {}
    ~request_scope() { registry_.finish(r_); }
    request_scope(const request_scope&) = delete;
    request_scope& operator=(const request_scope&) = delete;

private:
    request_registry& registry_;
    request_record& r_;
};

}  // namespace wz
