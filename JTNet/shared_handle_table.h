// Live handles whose objects may still be in use by another caller when they are stopped: a
// lookup hands out shared ownership, so a stop frees the object only after the last user is done,
// and a stale or foreign handle finds nothing.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace wznet {

template <typename T>
class shared_handle_table {
public:
    static shared_handle_table& instance()
    {
        static shared_handle_table table;
        return table;
    }

    void* add(std::shared_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        void* h = object.get();
        live_[h] = std::move(object);
        return h;
    }

    std::shared_ptr<T> find(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second;
    }

    // Removes the handle; the object goes when its last user lets go.
    std::shared_ptr<T> take(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        if (it == live_.end())
            return nullptr;
        auto object = std::move(it->second);
        live_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    std::unordered_map<void*, std::shared_ptr<T>> live_;
};

}  // namespace wznet
