/*
 * Counts device work and hands it to the pool; each job shares the Way record, which therefore
 * outlives the ConfigTask if work is still running.
 */
#include "ConfigTask.h"

#include "DeviceRoads.h"

namespace {

struct Job {
    std::function<void()> body;
};

void runJob(void* arg)
{
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    job->body();
}

}  // namespace

ConfigTask::ConfigTask(QObject* owner) : way_(std::make_shared<Way>())
{
    way_->owner = owner;
}

ConfigTask::~ConfigTask()
{
    std::lock_guard<std::mutex> lock(way_->mutex);
    way_->owner = nullptr;
}

int ConfigTask::pending() const
{
    std::lock_guard<std::mutex> lock(way_->mutex);
    return way_->pending;
}

bool ConfigTask::queue(std::function<void()> job)
{
    auto way = way_;
    {
        std::lock_guard<std::mutex> lock(way->mutex);
        ++way->pending;
    }
    auto* item = new Job{[way, job = std::move(job)] {
                             job();
                             // Locked only after job() returns, because the job made by run locks
                             // the same non-recursive mutex to post its result.
                             std::lock_guard<std::mutex> lock(way->mutex);
                             --way->pending;
                         }};
    if (DeviceRoads::current().addWork(&runJob, item, true))
        return true;
    // A refused item never reaches runJob, so it is freed here and its count taken back.
    delete item;
    std::lock_guard<std::mutex> lock(way->mutex);
    --way->pending;
    return false;
}
