// The player's one-shot timer service: one loop on a pool thread fires due entries in time order.
#pragma once

#include "wz_event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace jtplay {

class CSysMMTimerMngr {
public:
    typedef int (*Callback)(void* user);

    // The process's manager, created on first use; Destroy ends it (a later use makes a new one).
    static std::shared_ptr<CSysMMTimerMngr> Instance();
    static std::shared_ptr<CSysMMTimerMngr> Existing();
    static void Destroy();

    CSysMMTimerMngr();
    ~CSysMMTimerMngr();
    CSysMMTimerMngr(const CSysMMTimerMngr&) = delete;
    CSysMMTimerMngr& operator=(const CSysMMTimerMngr&) = delete;

    // due: wall-clock milliseconds. Equal due times fire in the order they were added.
    int AddTimer(uint64_t due, Callback callback, void* user);
    // Fires every entry of user at once (in order) and removes them.
    void NotifyStopPlay(void* user);
    // Removes every entry of user without firing it; none of them runs once this returns.
    void CancelTimers(void* user);
    void StopTimeWorkItem();
    // Fires the entries due at now (up to 2 ms early); the milliseconds to the next entry, or -1.
    int64_t FireDue(uint64_t now);
    bool NextDue(uint64_t& due) const;
    size_t Pending() const;

private:
    struct Entry {
        uint64_t due;
        Callback callback;
        void* user;
    };
    static void* TimeLineWorkItem(void* self);
    void TimeLine();

    wz_event wake_{};
    wz_event exit_{};
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<bool> running_{true};
    bool started_ = false;
};

}  // namespace jtplay
