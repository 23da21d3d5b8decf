// Live handles of one kind given out by the flat API: a stale or foreign handle is refused
// instead of being used or freed twice.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

namespace wznet {

template <typename T>
class handle_table {
public:
    static handle_table& instance()
    {
        static handle_table table;
        return table;
    }

    // Registers the object and returns it as the handle.
    void* add(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        T* raw = object.get();
        live_.insert(raw);
        object.release();
        return raw;
    }

    // Removes the handle and hands the object back; null when the handle is not live.
    std::unique_ptr<T> take(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(static_cast<T*>(handle));
        if (it == live_.end())
            return nullptr;
        live_.erase(it);
        return std::unique_ptr<T>(static_cast<T*>(handle));
    }

    bool contains(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.count(static_cast<T*>(handle)) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<T*> live_;
};

}  // namespace wznet
