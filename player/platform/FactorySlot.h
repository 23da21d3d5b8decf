/*
 * Holds one static factory for each Base and Default pair, guarded by a mutex; installing an empty
 * function brings Default back.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace jtplay {

// One replaceable factory per device kind: tests install a stand-in, otherwise Default is made.
template <class Base, class Default>
class FactorySlot {
public:
    using Factory = std::function<std::unique_ptr<Base>()>;

    static void Install(Factory factory)
    {
        std::lock_guard<std::mutex> lock(mutex());
        slot() = std::move(factory);
    }

    static std::unique_ptr<Base> Create()
    {
        Factory f;
        {
            // Only the copy happens under the lock; the factory runs after it, so it may call
            // Install or Create itself without deadlocking.
            std::lock_guard<std::mutex> lock(mutex());
            f = slot();
        }
        if (f)
            return f();
        return std::make_unique<Default>();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static Factory& slot()
    {
        static Factory f;
        return f;
    }
};

}  // namespace jtplay
