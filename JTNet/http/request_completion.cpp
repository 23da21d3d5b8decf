#include "request_completion.h"

#include "io_context_pool.h"

#include <boost/asio/post.hpp>

namespace wz {

request_completion::~request_completion()
{
    registry_->delist(*this);
}

void request_completion::enlist()
{
    registry_->enlist_queued(*this, std::weak_ptr<request_record>(shared_from_this()));
}

bool request_completion::wait()
{
    const bool io_thread = ioc_.get_executor().running_in_this_thread();
    switch (registry_->claim_or_wait(*this, io_thread)) {
    case request_registry::claim::would_block:
        return false;
    case request_registry::claim::ended:
        return true;
    case request_registry::claim::run_here:
        break;
    }
    request_scope scope(*registry_, *this);
    job_type job = std::move(job_);
    job_ = nullptr;
    if (job)
        job(road::here, *this);
    return true;  // the job, and the callback in it, go before the scope ends the request
}

bool request_completion::done() const
{
    return registry_->state_of(*this) == state::done;
}

bool request_completion::result(boost::system::error_code& first) const
{
    return registry_->result(*this, first);
}

void request_completion::hand_over() noexcept
{
    try {
        // A request that runs or has ended needs no turn of the I/O thread.
        if (!registry_->hand_over(*this))
            return;
        if (early_) {
            try {
                early_(*this);
            } catch (...) {
                // Whatever was not written goes out on the I/O thread's turn.
            }
        }
        try {
            boost::asio::post(ioc_, [self = shared_from_this()] { self->run_on_io(); });
        } catch (...) {
            // Not posted: a wait still runs the request on its own thread.
            registry_->given_back(*this);
        }
    } catch (...) {
    }
}

void request_completion::run_on_io()
{
    if (!registry_->take_for_io(*this))
        return;
    job_type job = std::move(job_);
    job_ = nullptr;
    if (job)
        job(road::io, *this);
}

void request_completion::finish()
{
    registry_->finish(*this);
}

void request_completion::note_result(boost::system::error_code first)
{
    registry_->set_result(*this, first);
}

void request_completion::end_stopped(bool call_back)
{
    job_type job = std::move(job_);
    job_ = nullptr;
    if (job && call_back)
        job(road::stopped, *this);
    job = nullptr;
    finish();
}

}  // namespace wz
