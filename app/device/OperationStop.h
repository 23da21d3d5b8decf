// The Stop of one operation run on one device record. A run takes a new one when it starts; the
// page's Stop sets it; every step of that run reads it before it sends anything (the end of the
// login, each web request, each device-SDK request). Copies share the flag, so a step that was
// queued, or is waiting on the device, sees a Stop given after it was made, and a later run, with
// a token of its own, is not touched by an earlier Stop. Safe from any thread.
//
// A transfer under way registers a cut (onStop): the Stop runs it before it returns, so the
// transfer is aborted at once rather than when its time-out comes, and nothing of it is written
// afterwards. A step whose work the Stop cut short says so (markInterrupted): its outcome is the
// Stop's, not the device's.
//
//   OperationStop::Cut cut = run.onStop([&client] { client.cut(); });
//   ... the blocking transfer ...            // cut() runs at the Stop, on the stopping thread
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class OperationStop {
    struct State;

public:
    OperationStop();

    // Sets the Stop and runs every registered cut; returns when they have run. Cuts must be short
    // and must not wait on the stopping thread.
    void stop() const;
    bool stopped() const;
    // Both tokens belong to the same run.
    bool sameRun(const OperationStop& other) const { return state_ == other.state_; }

    // Something of the run was cut short or refused by the Stop.
    void markInterrupted() const;
    bool interrupted() const;

    // A registered cut; unregistered when destroyed (waiting for a cut that is running, so what
    // the cut reaches may be freed right after).
    class Cut {
    public:
        Cut() = default;
        Cut(Cut&& other) noexcept;
        Cut& operator=(Cut&& other) noexcept;
        Cut(const Cut&) = delete;
        Cut& operator=(const Cut&) = delete;
        ~Cut();

    private:
        friend class OperationStop;
        Cut(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
        void release();
        std::shared_ptr<State> state_;
        uint64_t id_ = 0;
    };
    // Registers `cut` for the Stop; run at once (on this thread) when the run is already stopped.
    [[nodiscard]] Cut onStop(std::function<void()> cut) const;

private:
    std::shared_ptr<State> state_;
};
