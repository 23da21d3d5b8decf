/*
 * Runs pool tasks so that a callback inside one can stop or destroy its own instance without
 * waiting for itself. Run puts a Frame on a thread-local stack; Defer and KeepUntilTaskEnds find
 * it there by owner and leave work or a reference in it, which Run handles after the body. The
 * live count, shared between threads under the mutex, is what WaitIdle watches.
 */
#include "core/InstanceTasks.h"

#include <vector>

namespace jtplay {

namespace {

struct Frame {
    const void* owner;
    const InstanceTasks* tasks;
    const std::function<void()>* on_destroy;
    bool inside;
    std::vector<std::function<void()>> deferred;
    std::vector<std::shared_ptr<void>> keep;
};

// The tasks running on this thread, innermost last.
thread_local std::vector<Frame*> t_frames;

Frame* innermost_inside(const void* owner)
{
    for (auto it = t_frames.rbegin(); it != t_frames.rend(); ++it)
        if ((*it)->owner == owner && (*it)->inside)
            return *it;
    return nullptr;
}

}  // namespace

void InstanceTasks::Posted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
}

void InstanceTasks::PostFailed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    idle_.notify_all();
}

void InstanceTasks::Run(const void* owner, const std::function<void()>& body, const std::function<void()>& on_destroy)
{
    Frame frame{owner, this, &on_destroy, true, {}, {}};
    t_frames.push_back(&frame);
    try {
        body();
    } catch (...) {
    }
    // What was deferred runs as outside any callback: it may wait for the instance's other tasks.
    frame.inside = false;
    for (size_t i = 0; i < frame.deferred.size(); ++i) {
        std::function<void()> f = std::move(frame.deferred[i]);
        try {
            f();
        } catch (...) {
        }
    }
    // Popped only after the deferred calls: a WaitIdle made by one of them must still find this
    // frame, as the task is still counted in live_.
    t_frames.pop_back();
    std::vector<std::shared_ptr<void>> keep = std::move(frame.keep);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --live_;
        idle_.notify_all();
    }
    // Nothing of this object is touched from here: releasing keep may destroy its owner.
}

void InstanceTasks::WaitIdle()
{
    int own = 0;
    for (const Frame* f : t_frames)
        if (f->tasks == this)
            ++own;
    std::unique_lock<std::mutex> lock(mutex_);
    // With three tasks live and one of them on this thread, own is 1 and the wait ends when the
    // other two have finished. Waiting for zero would block forever.
    idle_.wait(lock, [&] { return live_ <= own; });
}

bool InstanceTasks::Inside(const void* owner)
{
    return innermost_inside(owner) != nullptr;
}

void InstanceTasks::Defer(const void* owner, std::function<void()> f)
{
    if (Frame* frame = innermost_inside(owner))
        frame->deferred.push_back(std::move(f));
    else
        f();
}

bool InstanceTasks::KeepUntilTaskEnds(const void* owner, std::shared_ptr<void> keep)
{
    Frame* frame = innermost_inside(owner);
    if (frame == nullptr)
        return false;
    frame->keep.push_back(std::move(keep));
    // Called at once, while the body is still running, so that a looping body can learn that it
    // has to end; the reference is already stored by then.
    if (*frame->on_destroy)
        (*frame->on_destroy)();
    return true;
}

}  // namespace jtplay
