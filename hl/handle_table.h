// The one table behind every flat API's handles: look up, use, release. A stale, copied, null or
// twice-released handle finds nothing, and the caller returns its failure code.
//
// A looked-up object is held by a shared pointer, so a release racing a call frees the object
// only when that call is done. Handles are fresh numbers from one process-wide count that is never
// rewound, so a handle kept past its release cannot reach a later object (even one at the same
// address), and a handle of one kind never finds an object of another kind. Only APIs whose
// callers read the handle as the object itself register it under its address; those handles may
// come back for a later object and are not for flat APIs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace hl {

// The next handle number of every table: even steps from an odd start, so never null and never a
// valid object address. 64 bits do not wrap in the life of a process.
inline void* next_handle_number()
{
    static std::atomic<std::uintptr_t> next{1};
    return reinterpret_cast<void*>(next.fetch_add(2, std::memory_order_relaxed) + 2);
}

template <typename T>
class handle_table {
public:
    // The process-wide table of one kind of object. Never destroyed: flat API calls may still
    // arrive from exit handlers.
    static handle_table& instance()
    {
        static auto* table = new handle_table;
        return *table;
    }

    // Registers the object under a fresh number; null for a null object.
    void* add(std::shared_ptr<T> object)
    {
        if (!object)
            return nullptr;
        void* handle = next_handle_number();
        std::lock_guard<std::mutex> lock(mutex_);
        live_.emplace(handle, std::move(object));
        return handle;
    }

    // Registers the object under its own address.
    void* add_at_address(std::shared_ptr<T> object)
    {
        if (!object)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        void* handle = object.get();
        live_[handle] = std::move(object);
        return handle;
    }

    // The live object, held for the caller's use; null for anything else.
    std::shared_ptr<T> find(const void* handle) const
    {
        if (!handle)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second;
    }

    // Removes the handle and hands the object back (freed when the last holder lets go); null
    // when the handle is not live, so only one of two racing releases gets it.
    std::shared_ptr<T> take(const void* handle)
    {
        if (!handle)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        if (it == live_.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        live_.erase(it);
        return object;
    }

    // Runs fn(T&) under the table's lock while the handle is live: for objects the table does
    // not own, whose owner removes them before they go. fn must not call back into the table.
    template <typename Fn>
    bool visit(const void* handle, Fn&& fn) const
    {
        if (!handle)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(handle);
        if (it == live_.end())
            return false;
        std::forward<Fn>(fn)(*it->second);
        return true;
    }

    bool contains(const void* handle) const { return find(handle) != nullptr; }

    // Takes and drops the table's lock: what a visit did before is visible to the caller after.
    void fence() const { std::lock_guard<std::mutex> lock(mutex_); }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }

    // Registers an object the table does not own (its owner removes it before it goes).
    static std::shared_ptr<T> unowned(T* object)
    {
        return std::shared_ptr<T>(object, [](T*) {});
    }

private:
    handle_table() = default;

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<T>> live_;
};

}  // namespace hl
