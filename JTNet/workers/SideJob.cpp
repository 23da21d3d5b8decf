/*
 * Passes one job at a time from the owner to a thread through a single slot guarded by mu_: Post
 * fills it, Run takes the job out and executes it unlocked, and Wait holds the owner until
 * pending_ is cleared.
 */
#include "SideJob.h"

namespace wznet {

SideJob::~SideJob()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SideJob::Post(std::function<void()> fn)
{
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            fn();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        job_ = std::move(fn);
        pending_ = true;
    }
    cv_.notify_all();
}

void SideJob::Wait()
{
    std::unique_lock<std::mutex> lock(mu_);
    waiting_ = true;
    cv_.wait(lock, [this] { return !pending_; });
    waiting_ = false;
}

void SideJob::Run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stop_; });
        // pending_ is looked at before stop_, so a job posted just before destruction still runs.
        if (!pending_)
            return;
        auto fn = std::move(job_);
        lock.unlock();
        fn();
        lock.lock();
        // Cleared only after fn returns, so Wait covers the whole run.
        pending_ = false;
        if (waiting_)
            cv_.notify_all();
    }
}

}  // namespace wznet
