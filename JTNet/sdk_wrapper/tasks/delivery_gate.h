// Lets a task's stop wait for the deliveries to its caller that are under way: after close()
// returns, no caller callback of the task runs and none starts. A close from inside a delivery
// (the caller stopping the task from its own callback) does not wait for itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace jtapi {

class delivery_gate {
public:
    class pass {
    public:
        explicit pass(delivery_gate* g) : g_(g) {}
        pass(pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
        pass(const pass&) = delete;
        pass& operator=(const pass&) = delete;
        ~pass()
        {
            if (g_)
                g_->leave();
        }
        explicit operator bool() const { return g_ != nullptr; }

    private:
        delivery_gate* g_;
    };

    // A pass while the gate is open; an empty one once it is closed.
    pass enter()
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            return pass(nullptr);
        inside_.push_back(std::this_thread::get_id());
        return pass(this);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = false;
    }
    void close()
    {
        std::unique_lock<std::mutex> lock(mu_);
        closed_ = true;
        const auto self = std::this_thread::get_id();
        cv_.wait(lock, [&] {
            for (const auto& id : inside_)
                if (id != self)
                    return false;
            return true;
        });
    }

private:
    void leave()
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = inside_.begin(); it != inside_.end(); ++it)
            if (*it == std::this_thread::get_id()) {
                inside_.erase(it);
                break;
            }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = true;
    std::vector<std::thread::id> inside_;
};

}  // namespace jtapi
