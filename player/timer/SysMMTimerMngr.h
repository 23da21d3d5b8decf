// The player's one-shot timer service: one loop on a pool thread fires due entries in time order.
// Entries fire without the manager's lock held, so a callback may add, cancel or fire entries
// itself.
#pragma once

#include <cstdint>
#include <memory>

namespace jtplay {

class CSysMMTimerMngr {
public:
    typedef int (*Callback)(void* user);

    // The process's manager, created on first use; Destroy ends it (a later use makes a new one).
    static std::shared_ptr<CSysMMTimerMngr> Instance();
    static std::shared_ptr<CSysMMTimerMngr> Existing();
    static void Destroy();

    CSysMMTimerMngr();
    // Ends the loop: from outside the callbacks, no callback is under way once this returns.
    ~CSysMMTimerMngr();
    CSysMMTimerMngr(const CSysMMTimerMngr&) = delete;
    CSysMMTimerMngr& operator=(const CSysMMTimerMngr&) = delete;

    // due: wall-clock milliseconds. Equal due times fire in the order they were added.
    int AddTimer(uint64_t due, Callback callback, void* user);
    // Fires every entry of user at once (in order, on the calling thread) and removes them.
    void NotifyStopPlay(void* user);
    // Removes every entry of user without firing it; none of them runs once this returns (but the
    // caller's own, when called from one).
    void CancelTimers(void* user);
    void StopTimeWorkItem();
    // Fires the entries due at now (up to 2 ms early); the milliseconds to the next entry, or -1.
    int64_t FireDue(uint64_t now);
    bool NextDue(uint64_t& due) const;
    size_t Pending() const;

private:
    // What the loop shares with the manager: a callback on the loop that lets the manager go
    // leaves the loop holding it until the loop has ended.
    struct Core;
    static void* TimeLineWorkItem(void* core);

    std::shared_ptr<Core> core_;
    bool started_ = false;
};

}  // namespace jtplay
