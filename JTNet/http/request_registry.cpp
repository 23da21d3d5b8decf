/*
 * Keeps the unfinished requests in an intrusive list under one mutex and settles which thread runs
 * each one. A queued record goes to whichever comes first under the lock: take_for_io,
 * claim_or_wait (unless it was handed over) or mark_stopped; finish then unlists it and wakes the
 * waiters. A stop calls mark_stopped first and passes its mark to wait_ended, which tells older
 * requests from newer ones by generation number.
 */
#include "request_registry.h"

namespace wz {

// The caller holds mu_. The record is stamped with the current generation: one linked at
// generation 0 stays below the mark 1 of the next stop, while one linked after that stop gets 1
// and is not waited for.
void request_registry::link(request_record& r)
{
    r.generation_ = generation_;
    r.prev_ = nullptr;
    r.next_ = head_;
    if (head_)
        head_->prev_ = &r;
    head_ = &r;
    r.listed_ = true;
}

void request_registry::unlink(request_record& r)
{
    // Makes a second removal harmless: an unlisted record has null links, so going on would set
    // head_ to null and lose the whole list.
    if (!r.listed_)
        return;
    (r.prev_ ? r.prev_->next_ : head_) = r.next_;
    if (r.next_)
        r.next_->prev_ = r.prev_;
    r.prev_ = r.next_ = nullptr;
    r.listed_ = false;
}

void request_registry::enlist_queued(request_record& r, std::weak_ptr<request_record> owner)
{
    std::lock_guard<std::mutex> lock(mu_);
    r.state_ = state::queued;
    r.owner_ = std::move(owner);
    link(r);
}

void request_registry::enlist_here(request_record& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    r.state_ = state::here;
    r.runner_ = std::this_thread::get_id();
    link(r);
}

void request_registry::delist(request_record& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    unlink(r);
}

bool request_registry::hand_over(request_record& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (r.state_ != state::queued || r.handed_)
        return false;
    // The state stays queued, so take_for_io still accepts the record, but claim_or_wait now waits
    // instead of running it.
    r.handed_ = true;
    return true;
}

void request_registry::given_back(request_record& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    r.handed_ = false;
}

bool request_registry::take_for_io(request_record& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (r.state_ != state::queued)
        return false;
    r.state_ = state::io;
    return true;
}

request_registry::claim request_registry::claim_or_wait(request_record& r, bool io_thread)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (r.state_ == state::queued && !r.handed_) {
        r.state_ = state::here;
        r.runner_ = std::this_thread::get_id();
        return claim::run_here;
    }
    // The I/O thread cannot wait for its own turn.
    if (((r.state_ == state::io || r.state_ == state::queued) && io_thread) ||
        (r.state_ == state::here && r.runner_ == std::this_thread::get_id()))
        return claim::would_block;
    cv_.wait(lock, [&] { return r.state_ == state::done; });
    return claim::ended;
}

void request_registry::finish(request_record& r)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (r.state_ == state::done)
            return;
        r.state_ = state::done;
        // A code the callback was given wins over the stop's. Relaxed order is enough, as
        // mark_stopped sets the flag under this same mutex.
        if (!r.has_result_ && r.stopped_.load(std::memory_order_relaxed)) {
            r.has_result_ = true;
            r.result_ = stopped_code_;
        }
        unlink(r);
    }
    // All are woken because waiters on different records and wait_ended share cv_.
    cv_.notify_all();
}

request_registry::state request_registry::state_of(const request_record& r) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return r.state_;
}

bool request_registry::may_call_back(const request_record& r) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return !r.dropped_;
}

void request_registry::set_result(request_record& r, boost::system::error_code first)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (r.has_result_)
        return;
    r.has_result_ = true;
    r.result_ = first;
}

bool request_registry::result(const request_record& r, boost::system::error_code& out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (r.state_ != state::done || !r.has_result_)
        return false;
    out = r.result_;
    return true;
}

request_registry::stop_mark request_registry::mark_stopped(bool drop)
{
    stop_mark mark;
    std::lock_guard<std::mutex> lock(mu_);
    mark.generation = ++generation_;
    for (request_record* r = head_; r; r = r->next_) {
        r->stopped_.store(true, std::memory_order_release);
        if (drop)
            r->dropped_ = true;
        if (r->state_ != state::queued)
            continue;
        // A record whose last owner is going is delisted by its destructor; nothing can run it.
        if (auto keep = r->owner_.lock()) {
            // Leaving queued under the lock means that a turn already posted gets false from
            // take_for_io and a waiting thread can no longer claim the record.
            r->state_ = state::stopping;
            mark.queued.push_back(std::move(keep));
        }
    }
    return mark;
}

void request_registry::wait_ended(const stop_mark& mark)
{
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mu_);
    // Requests run by the calling thread are passed over: a stop made from inside a request's own
    // callback would otherwise wait for itself forever.
    cv_.wait(lock, [&] {
        for (request_record* r = head_; r; r = r->next_)
            if (r->generation_ < mark.generation && r->state_ == state::here && r->runner_ != self)
                return false;
        return true;
    });
}

uint64_t request_registry::generation() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
}

}  // namespace wz
