#include "request_completion.h"

#include "io_context_pool.h"

#include <boost/asio/post.hpp>

namespace wz {

bool request_completion::wait()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == state::queued) {
        state_ = state::claimed;
        job_type job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        if (job)
            job(true);
        job = nullptr;  // the callback goes with it
        lock.lock();
        state_ = state::done;
        cv_.notify_all();
        return true;
    }
    if (state_ == state::taken && ioc_.get_executor().running_in_this_thread())
        return false;
    cv_.wait(lock, [this] { return state_ == state::done; });
    return true;
}

bool request_completion::done() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == state::done;
}

void request_completion::hand_over() noexcept
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ != state::queued || handed_)
            return;
        handed_ = true;
    }
    try {
        boost::asio::post(ioc_, [self = shared_from_this()] {
            if (auto job = self->take())
                job(false);
        });
    } catch (...) {
        // Not posted: a wait still runs the request on its own thread.
        std::lock_guard<std::mutex> lock(mu_);
        handed_ = false;
    }
}

request_completion::job_type request_completion::take()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != state::queued)
        return nullptr;
    state_ = state::taken;
    job_type job = std::move(job_);
    job_ = nullptr;
    return job;
}

void request_completion::finish()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == state::taken || state_ == state::queued)
        state_ = state::done;
    cv_.notify_all();
}

}  // namespace wz
