// A client's kept connection while it is idle, offered to the thread that releases the client's
// next request: that thread writes the request itself (one non-blocking write) before it wakes the
// I/O thread, so the I/O thread's wake-up overlaps the device's work on the request instead of
// preceding it. The connection belongs to the I/O thread otherwise: the I/O thread offers it when
// an exchange has ended, and withdraws the offer before it uses or closes the connection, which
// waits for a write under way to end. One mutex, held for one non-blocking write at most and never
// across a callback.
#pragma once

#include <memory>
#include <mutex>

namespace wz {

template <class Conn>
class connection_lease {
public:
    void offer(std::shared_ptr<Conn> conn)
    {
        std::lock_guard<std::mutex> lock(mu_);
        idle_ = std::move(conn);
    }

    // From here the connection is the I/O thread's alone.
    void withdraw()
    {
        std::shared_ptr<Conn> gone;
        std::lock_guard<std::mutex> lock(mu_);
        gone = std::move(idle_);
    }

    // Runs use(idle) under the lock, idle being the offered connection or null; use takes it by
    // moving it out, and must not block.
    template <class F>
    void use(F&& f)
    {
        std::lock_guard<std::mutex> lock(mu_);
        f(idle_);
    }

private:
    std::mutex mu_;
    std::shared_ptr<Conn> idle_;
};

}  // namespace wz
