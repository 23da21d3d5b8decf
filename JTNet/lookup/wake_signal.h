// An eventfd one thread raises to end another thread's poll (a lookup's, an exchange's); it stays
// raised until cleared. raised() tells the same without a system call, for a loop that reads
// on without waiting.
#pragma once

#include <atomic>

namespace wz {

class wake_signal {
public:
    wake_signal();
    ~wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    void raise();
    void clear();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

}  // namespace wz
