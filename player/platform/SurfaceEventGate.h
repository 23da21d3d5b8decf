// Delivers a surface's events to its view until the surface closes the gate. Window events can
// still be queued when a view goes away on another thread; once closed, they reach nobody.
#pragma once

#include "ViewHost.h"

#include <memory>
#include <mutex>

namespace jtplay {

class SurfaceEventGate {
public:
    explicit SurfaceEventGate(SurfaceEvents events) : events_(std::move(events)) {}

    void Reshape(int32_t width, int32_t height) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ && events_.reshape)
            events_.reshape(width, height);
    }
    void Paint() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ && events_.paint)
            events_.paint();
    }
    // Waits for an event being delivered, then lets no more through.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    SurfaceEvents events_;
    bool open_ = true;
};

}  // namespace jtplay
