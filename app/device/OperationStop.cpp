/*
 * Carries one run's Stop to everything that has to end with it. Tokens and registered Cut handles
 * share one State, which lives until the last of them lets go. stop sets the flag and runs the
 * cuts under the mutex; onStop and release take that same mutex to add and remove them.
 */
#include "OperationStop.h"

struct OperationStop::State {
    std::atomic<bool> stopped{false};
    std::atomic<bool> interrupted{false};
    std::mutex mu;  // guards cuts and next; held while the Stop runs the cuts
    std::map<uint64_t, std::function<void()>> cuts;
    uint64_t next = 1;
};

OperationStop::OperationStop() : state_(std::make_shared<State>()) {}

void OperationStop::stop() const
{
    // The mutex is not recursive: a cut that calls stop or onStop on its own run, or destroys one
    // of its Cut handles, would deadlock.
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopped.exchange(true))
        return;
    // Under the lock: a cut being unregistered waits until it has run, so it never reaches a
    // transfer that is already gone.
    for (auto& entry : state_->cuts)
        entry.second();
}

bool OperationStop::stopped() const
{
    return state_->stopped.load();
}

void OperationStop::markInterrupted() const
{
    state_->interrupted = true;
}

bool OperationStop::interrupted() const
{
    return state_->interrupted.load();
}

OperationStop::Cut OperationStop::onStop(std::function<void()> cut) const
{
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // Tested under the lock, so a cut is either in the map before the Stop walks it or run
        // below; none is missed.
        if (!state_->stopped.load()) {
            const uint64_t id = state_->next++;
            state_->cuts.emplace(id, std::move(cut));
            return Cut(state_, id);
        }
    }
    cut();
    return Cut();
}

OperationStop::Cut::Cut(Cut&& other) noexcept : state_(std::move(other.state_)), id_(other.id_)
{
    other.id_ = 0;
}

OperationStop::Cut& OperationStop::Cut::operator=(Cut&& other) noexcept
{
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

OperationStop::Cut::~Cut()
{
    release();
}

void OperationStop::Cut::release()
{
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->cuts.erase(id_);
    }
    state_.reset();
}
