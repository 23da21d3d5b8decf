// The door every callback of one object into the caller's code passes. A stop closes it and a
// start opens it again; the object's end (its destroy) closes it for good.
//
// A close from outside the object's callbacks returns once none of them is under way on any
// thread, so that the caller may free what its callbacks use. A close from inside one of them
// (the caller ending the object from its own callback) waits for none: it only lets no new
// callback start. Two callbacks that end their object at the same moment thus never wait for
// each other, and one that ends it while another thread does returns at once.
//
// Close is called without any lock of the object held: the callbacks it waits for may call in.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace jtplay {

class CallbackGate {
public:
    enum class Kind {
        Play,      // passes while the object plays (between a start and a stop)
        UntilEnd,  // passes until the object's end: work that a stop does not end
    };

    class Pass {
    public:
        Pass() = default;
        explicit Pass(CallbackGate* gate) : gate_(gate) {}
        Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass()
        {
            if (gate_ != nullptr)
                gate_->Leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        CallbackGate* gate_ = nullptr;
    };

    // An empty pass when the gate does not let the kind through.
    [[nodiscard]] Pass Enter(Kind kind = Kind::Play);
    // False once ended: the object cannot be started again.
    bool Open();
    void Close();
    // Closes for good.
    void End();
    bool Ended() const;
    // The calling thread is inside a callback that passed this gate.
    bool Inside() const;

    // Runs f as a callback through gate, or at once for an object that has none; true when it ran.
    template <class F>
    static bool Call(CallbackGate* gate, Kind kind, F&& f)
    {
        if (gate == nullptr) {
            f();
            return true;
        }
        const Pass pass = gate->Enter(kind);
        if (!pass)
            return false;
        f();
        return true;
    }

private:
    void Leave();
    void CloseWithLock(std::unique_lock<std::mutex>& lock);
    bool InsideWithLock() const;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool open_ = true;
    bool ended_ = false;
    std::vector<std::thread::id> inside_;  // one entry per callback under way
};

}  // namespace jtplay
