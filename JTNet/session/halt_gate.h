// The gate a connection's I/O passes to begin: every connect, write or handshake of its sessions is
// started through it. A Stop closes it for good (DevConnection::Halt); the close waits for a start
// under way, so once it has returned nothing of the connection begins any more, on any thread.
// Starting an asynchronous operation takes microseconds, so nobody waits long at the gate.
#pragma once

#include <mutex>

namespace wznet {

class halt_gate {
public:
    // Runs `start` (the initiation of one I/O) unless the gate is closed; true when it ran.
    template <class F>
    bool pass(F&& start)
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (closed_)
            return false;
        start();
        return true;
    }
    void close()
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        closed_ = true;
    }
    bool closed() const
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return closed_;
    }

private:
    mutable std::recursive_mutex mu_;
    bool closed_ = false;
};

// Runs `start` through `gate` when there is one, else at once; true when it ran.
template <class F>
bool pass_gate(halt_gate* gate, F&& start)
{
    if (gate)
        return gate->pass(static_cast<F&&>(start));
    start();
    return true;
}

// True once `gate` is closed; a missing gate never is.
inline bool gate_closed(const halt_gate* gate) { return gate && gate->closed(); }

}  // namespace wznet
