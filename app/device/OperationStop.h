// The Stop of one operation run on one device record. A run takes a new one when it starts; the
// page's Stop sets it; every step of that run reads it before it sends anything (the end of the
// login, each web request, each device-SDK request). Copies share the flag, so a step that was
// queued, or is waiting on the device, sees a Stop given after it was made, and a later run, with
// a token of its own, is not touched by an earlier Stop. Safe from any thread.
#pragma once

#include <atomic>
#include <memory>

class OperationStop {
public:
    OperationStop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void stop() const { flag_->store(true); }
    bool stopped() const { return flag_->load(); }
    // Both tokens belong to the same run.
    bool sameRun(const OperationStop& other) const { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};
