// The tool's process-wide objects: created on first use, destroyed at process exit.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>

template <typename T>
class Singleton {
public:
    static T* instance()
    {
        T* p = value_.load(std::memory_order_acquire);
        if (p)
            return p;
        std::lock_guard<std::mutex> lock(cri_);
        p = value_.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();
            value_.store(p, std::memory_order_release);
            std::atexit(&Singleton<T>::destroy);
        }
        return p;
    }

    // Runs once, from the exit handlers. The pointer is deliberately left set: the shut-down
    // joins every thread that could still reach an instance before the handlers run.
    static void destroy()
    {
        delete value_.load(std::memory_order_acquire);
    }

private:
    static std::atomic<T*> value_;
    static std::mutex cri_;
};

template <typename T>
std::atomic<T*> Singleton<T>::value_{nullptr};
template <typename T>
std::mutex Singleton<T>::cri_;
