// One job at a time on a thread of its own, for work that overlaps with what the owner does
// next (a checksum over the bytes the owner is sending). The thread starts with the first job;
// when it cannot be had, Post runs the job on the owner's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace wznet {

class SideJob {
public:
    SideJob() = default;
    ~SideJob();
    SideJob(const SideJob&) = delete;
    SideJob& operator=(const SideJob&) = delete;

    // Starts `fn`; the previous job must have been waited for.
    void Post(std::function<void()> fn);
    // Waits until the posted job has run (at once when none is pending).
    void Wait();

private:
    void Run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false, waiting_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace wznet
