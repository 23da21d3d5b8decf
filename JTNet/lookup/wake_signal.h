// An eventfd one thread raises to end another thread's poll (a lookup's, an exchange's); it stays
// raised until cleared.
#pragma once

namespace wz {

class wake_signal {
public:
    wake_signal();
    ~wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    void raise();
    void clear();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace wz
