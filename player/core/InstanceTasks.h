// The pool tasks of one play instance. A callback made on one of them may stop or destroy its own
// instance; such a call must not wait for the task it runs on. The instance defers what would
// wait: it runs on the same thread once the task body has returned, and a destroy keeps the
// instance alive until then.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace jtplay {

class InstanceTasks {
public:
    // A task counts as live from its posting to the end of Run; PostFailed undoes a Posted.
    void Posted();
    void PostFailed();
    // Runs body as a task of owner on this thread, then what callbacks deferred inside it.
    // on_destroy, when given, tells the body to end when its owner is destroyed from inside it
    // (for tasks that a stop of the play does not end).
    void Run(const void* owner, const std::function<void()>& body, const std::function<void()>& on_destroy = {});
    // Waits until no task is live but those of the calling thread.
    void WaitIdle();

    // The calling thread is inside a task body of owner (a callback of owner's may be running).
    static bool Inside(const void* owner);
    // Inside a task body of owner: f runs on this thread once the body has returned, after what
    // was deferred before it. Outside: f runs now.
    static void Defer(const void* owner, std::function<void()> f);
    // Inside a task body of owner: keep is released once that task has ended (which is told to
    // end). False outside.
    static bool KeepUntilTaskEnds(const void* owner, std::shared_ptr<void> keep);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int live_ = 0;
};

}  // namespace jtplay
