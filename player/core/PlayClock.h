// The one clock of the player: pacing, statistics and the timer manager read it. Tests install a
// virtual clock so pacing and timers run on virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace jtplay {

class PlayClock {
public:
    virtual ~PlayClock() = default;
    // Wall-clock milliseconds since 1970.
    virtual uint64_t NowMs() = 0;
    // A virtual clock moves only when told; waits on it have no real-time bound.
    virtual bool IsVirtual() const { return false; }
};

class SystemClock : public PlayClock {
public:
    uint64_t NowMs() override;
};

// Moves only by Set/Advance. Each move runs the listeners on the caller's thread, so timers that
// fell due have fired when the call returns.
class VirtualClock : public PlayClock {
public:
    explicit VirtualClock(uint64_t start_ms = 1700000000000ull) : now_(start_ms) {}
    uint64_t NowMs() override;
    bool IsVirtual() const override { return true; }
    void Set(uint64_t ms);
    void Advance(uint64_t ms);

private:
    std::mutex mutex_;
    uint64_t now_;
};

// The clock in use (the system clock unless one was installed).
std::shared_ptr<PlayClock> play_clock();
uint64_t play_now_ms();
// Installs a clock; null restores the system clock.
void set_play_clock(std::shared_ptr<PlayClock> clock);
// Called after every move of a virtual clock (the timer manager fires what fell due).
void set_clock_moved_hook(std::function<void()> hook);

}  // namespace jtplay
