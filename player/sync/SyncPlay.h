// Several stream instances on one time line: pictures with the same frame time appear together.
// The members decode on their own and publish the time of their next picture; one time-line task
// picks the earliest, waits until it is due (scaled by the play mode) and has that member render
// it, refreshing or blanking the others so none freezes.
#pragma once

#include "core/InstanceTasks.h"
#include "core/PlayInstance.h"
#include "stream/NetStreamPlay.h"
#include "wz_event.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CSyncPlay : public CPlayInstance {
public:
    CSyncPlay();
    ~CSyncPlay() override;

    int StartPlay() override;
    int StopPlay() override;
    int SetCallbackMessage(void* target, unsigned int number, void* user) override;
    int SetCallbackMessageEx(jt_message_callback callback, void* user) override;
    int SetPlayMode(int mode, int argument) override;
    int GetPlayMode() override { return m_mode.load(); }
    uint64_t GetCurPlayedTime() override;
    // Members by their flat-API handles.
    int AddSyncPlayInstance(uint64_t member) override;
    int DelSyncPlayInstance(uint64_t member) override;
    // Members by object.
    int AddMember(const std::shared_ptr<CNetStreamPlay>& member);
    int DelMember(const std::shared_ptr<CNetStreamPlay>& member);

    // For tests on virtual time: the time line is blocked, on a member that has not published
    // or on its timer.
    bool IsWaiting() const;

    // Scales a frame interval (microseconds) by the play mode.
    uint64_t CalculatePts(uint64_t interval) const;

private:
    struct MemberState {
        std::shared_ptr<CNetStreamPlay> member;
        bool prev_key = false;
        uint64_t last_refresh = 0;
        uint64_t next_time = 0;
    };
    static void* TimeLineWorkItem(void* self);
    static int WakeCallback(void* self);
    void TimeLine();
    void SleepMs(uint64_t ms);
    void SendMsgToPlayWnd(unsigned int code);
    // owed_only: finishes a stop asked from a callback of the time line, if still owed.
    int Stop(bool owed_only);
    bool Playing() const { return m_playing.load(); }
    const void* Owner() const { return static_cast<const CPlayInstance*>(this); }

    void* m_target = nullptr;
    unsigned int m_number = 0;
    void* m_user = nullptr;
    jt_message_callback m_callback = nullptr;
    std::atomic<bool> m_playing{false};
    std::atomic<int> m_mode{1};
    std::atomic<uint64_t> m_lastTime{0};
    std::vector<std::shared_ptr<CNetStreamPlay>> m_members;
    std::mutex m_lock;  // pending lists
    std::vector<std::shared_ptr<CNetStreamPlay>> m_pendingRemove;
    std::vector<std::shared_ptr<CNetStreamPlay>> m_pendingAdd;
    int m_lastMessage = -1;
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
    bool m_timeLineRunning = false;
    wz_event m_sleep{};
    std::atomic<wz_event*> m_waitingOn{nullptr};  // a member's (manual-reset) sync event
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_woken{false};
    std::shared_ptr<jtplay::CSysMMTimerMngr> m_timer;
    std::atomic<bool> m_stopOwed{false};  // stopped from a callback of the time line
    jtplay::InstanceTasks m_tasks;
};
