/*
 * Tracks which threads are inside a callback and lets a close sleep until none is. Enter records
 * the calling thread and returns a Pass, whose destructor calls Leave to remove the entry and wake
 * the closers. One mutex guards the flags and the list, so a callback is either refused or already
 * visible to a close.
 */
#include "core/CallbackGate.h"

#include <algorithm>

namespace jtplay {

CallbackGate::Pass CallbackGate::Enter(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || (kind == Kind::Play && !open_))
        return Pass();
    inside_.push_back(std::this_thread::get_id());
    return Pass(this);
}

void CallbackGate::Leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread nested in two callbacks has two entries; each Leave removes one, so it counts as
    // inside until the outer callback returns.
    const auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
    if (it != inside_.end())
        inside_.erase(it);
    idle_.notify_all();
}

bool CallbackGate::Open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return false;
    open_ = true;
    return true;
}

void CallbackGate::Close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    CloseWithLock(lock);
}

void CallbackGate::End()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ended_ = true;
    CloseWithLock(lock);
}

void CallbackGate::CloseWithLock(std::unique_lock<std::mutex>& lock)
{
    open_ = false;
    if (InsideWithLock())
        return;
    idle_.wait(lock, [this] { return inside_.empty(); });
    // A start from a callback it waited for opened the gate again: this close came after it.
    open_ = false;
}

bool CallbackGate::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool CallbackGate::Inside() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return InsideWithLock();
}

bool CallbackGate::InsideWithLock() const
{
    return std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()) != inside_.end();
}

}  // namespace jtplay
