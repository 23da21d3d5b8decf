/*
 * Plays several stream members in step from one background task. Each round waits until the
 * members have published, picks the earliest picture time, sleeps until it is due on the player
 * clock and posts that member's render, then refreshes members left idle too long. While playing,
 * member changes are queued under m_lock and applied by the task at the head of a round. Stopping
 * wakes the task wherever it blocks and waits for it to end before the members are stopped; asked
 * from the task's own callback, that second half is deferred.
 */
#include "sync/SyncPlay.h"

#include "core/PlayClock.h"
#include "hl/handle_table.h"
#include "sl_task.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
// A time that cannot win the search for the earliest; T is left at it when no member has a picture
// to offer.
constexpr uint64_t kNone = UINT64_MAX;

// Gives null when the instance is not a stream player, which AddMember and DelMember answer with
// -1.
std::shared_ptr<CNetStreamPlay> member_of(uint64_t handle)
{
    auto p = hl::handle_table<CPlayInstance>::instance().find(reinterpret_cast<void*>(uintptr_t(handle)));
    return std::dynamic_pointer_cast<CNetStreamPlay>(p);
}

uint64_t now_us()
{
    return jtplay::play_now_ms() * 1000;
}
}  // namespace

CSyncPlay::CSyncPlay()
{
    m_nPlayKind = JT_PLAY_SYNC;
    wz_event_create(&m_sleep, 0, 0);
}

CSyncPlay::~CSyncPlay()
{
    // The task uses the members and m_sleep, so it has to be over before the members lose their
    // raw pointer to this group and the event is destroyed.
    StopPlay();
    m_tasks.WaitIdle();
    for (auto& m : m_members)
        m->SetSyncGroup(nullptr);
    wz_event_destroy(&m_sleep);
}

int CSyncPlay::SetCallbackMessage(void* target, unsigned int number, void* user)
{
    m_target = target;
    m_number = number;
    m_user = user;
    return 0;
}

int CSyncPlay::SetCallbackMessageEx(jt_message_callback callback, void* user)
{
    m_callback = callback;
    m_user = user;
    return 0;
}

uint64_t CSyncPlay::GetCurPlayedTime()
{
    return m_lastTime.load();
}

void CSyncPlay::SendMsgToPlayWnd(unsigned int code)
{
    // A code repeated in a row is passed on once; Stop sets the memory back to -1, so the next
    // play reports it afresh.
    if (int(code) == m_lastMessage)
        return;
    m_lastMessage = int(code);
    if (m_target == nullptr && m_callback != nullptr)
        jtplay::CallbackGate::Call(&m_gate, jtplay::CallbackGate::Kind::Play, [&] { m_callback(code, m_user); });
}

uint64_t CSyncPlay::CalculatePts(uint64_t d) const
{
    // Slow modes stretch the interval and fast ones shrink it: 40000 becomes 160000 in mode 5 and
    // 10000 in mode 17.
    switch (m_mode.load()) {
    case 4: return d * 2;
    case 5: return d * 4;
    case 6: return d * 8;
    case 7: return d * 16;
    case 16: return d >> 1;
    case 17: return d >> 2;
    case 18: return d >> 3;
    case 19: return d >> 4;
    default: return d;
    }
}

int CSyncPlay::AddMember(const std::shared_ptr<CNetStreamPlay>& member)
{
    if (!member)
        return -1;
    // The running task walks its own list built from m_members, so a change during play is queued
    // for it and not made here.
    if (Playing()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pendingAdd.push_back(member);
        return 0;
    }
    if (std::find(m_members.begin(), m_members.end(), member) != m_members.end())
        return 0;
    m_members.push_back(member);
    member->SetSyncGroup(this);
    return 0;
}

int CSyncPlay::DelMember(const std::shared_ptr<CNetStreamPlay>& member)
{
    if (!member)
        return -1;
    if (Playing()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pendingRemove.push_back(member);
        member->InputNetFrame(nullptr, 0);  // ends its stream
        // The task may be blocked on this very member; waking it lets it come round to the pending
        // removal.
        wz_event_set(member->SyncEvent());
        return 0;
    }
    auto it = std::find(m_members.begin(), m_members.end(), member);
    if (it != m_members.end()) {
        // If the member is already busy with a render the blanking is skipped, not waited for.
        if (member->TryClaimRender())
            member->PostClaimedRender(CNetStreamPlay::SyncRender::Black);
        m_members.erase(it);
    }
    return 0;
}

int CSyncPlay::AddSyncPlayInstance(uint64_t member)
{
    return member == 0 ? -1 : AddMember(member_of(member));
}

int CSyncPlay::DelSyncPlayInstance(uint64_t member)
{
    return member == 0 ? -1 : DelMember(member_of(member));
}

int CSyncPlay::StartPlay()
{
    if (m_stopOwed.load()) {
        // Stopped from a callback of the time line: the new start follows once the stop is done.
        if (jtplay::InstanceTasks::Inside(Owner())) {
            jtplay::InstanceTasks::Defer(Owner(), [this] { StartPlay(); });
            return 0;
        }
        // From another thread the owed half is finished here, before the new start; the deferred
        // call then finds m_stopOwed cleared and does nothing.
        StopPlay();
    }
    if (Playing())
        return 0;
    if (m_members.empty() || !m_gate.Open())
        return -1;
    // Must be set before the task is queued, since the time line ends as soon as it reads false.
    m_playing = true;
    for (auto& m : m_members)
        m->StartPlay();
    if (!m_timer)
        m_timer = jtplay::CSysMMTimerMngr::Instance();
    std::lock_guard<std::mutex> lock(m_doneMutex);
    m_timeLineRunning = true;
    // Announced before it is queued, and taken back by PostFailed if the queue refuses it.
    m_tasks.Posted();
    if (sl_task_add(&CSyncPlay::TimeLineWorkItem, this) != 0) {
        m_tasks.PostFailed();
        m_timeLineRunning = false;
        m_playing = false;
        return -1;
    }
    return 0;
}

int CSyncPlay::StopPlay()
{
    return Stop(false);
}

// Works in two halves: the first closes the gate, clears m_playing and wakes the time line; the
// second waits for it to end and stops the members. Whoever swaps m_stopOwed from true to false
// runs a deferred second half, so it runs once.
int CSyncPlay::Stop(bool owed_only)
{
    if (owed_only) {
        if (!m_stopOwed.exchange(false))
            return 0;  // a start from elsewhere finished it
    } else {
        m_gate.Close();
        const bool was_playing = m_playing.exchange(false);
        if (was_playing) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // The time line waits without a timeout, either on a member's event or on m_sleep,
                // so both kinds are set.
                for (auto& m : m_members)
                    wz_event_set(m->SyncEvent());
            }
            if (m_timer)
                m_timer->NotifyStopPlay(this);
            wz_event_set(&m_sleep);
        }
        // From a callback of the time line: it ends on its own; waiting for it and stopping the
        // members follow once it has ended.
        if (jtplay::InstanceTasks::Inside(Owner())) {
            if (was_playing && !m_stopOwed.exchange(true))
                jtplay::InstanceTasks::Defer(Owner(), [this] { Stop(true); });
            return 0;
        }
        // Goes on if this call ended the play or a deferred half is still owed; otherwise there is
        // nothing left to stop.
        if (!m_stopOwed.exchange(false) && !was_playing)
            return 0;
    }
    {
        std::unique_lock<std::mutex> lock(m_doneMutex);
        m_doneCv.wait(lock, [this] { return !m_timeLineRunning; });
    }
    // A sleep of the time line after the stop above (always so from its own callback) left a
    // wake timer: it must not fire on an instance that may be freed next.
    if (m_timer)
        m_timer->CancelTimers(this);
    for (auto& m : m_members)
        m->StopPlay();
    m_mode = 1;
    m_lastTime = 0;
    m_lastMessage = -1;
    return 0;
}

int CSyncPlay::SetPlayMode(int mode, int argument)
{
    // A mode set while stopped is ignored. Mode 48 is passed on again even when already set; other
    // repeats are dropped.
    if (!Playing() || (mode == m_mode.load() && mode != 48))
        return 0;
    m_mode = mode;
    // The time line changes the member list while playing: walk a copy taken under the lock.
    std::vector<std::shared_ptr<CNetStreamPlay>> members;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        members = m_members;
    }
    for (auto& m : members)
        m->SetPlayMode(mode, argument);
    return 0;
}

void* CSyncPlay::TimeLineWorkItem(void* self)
{
    auto* me = static_cast<CSyncPlay*>(self);
    me->m_tasks.Run(me->Owner(), [me] { me->TimeLine(); });
    return nullptr;
}

int CSyncPlay::WakeCallback(void* self)
{
    auto* me = static_cast<CSyncPlay*>(self);
    // Set before the event, so that IsWaiting no longer reports a block once the timer has fired.
    me->m_woken = true;
    wz_event_set(&me->m_sleep);
    return 0;
}

bool CSyncPlay::IsWaiting() const
{
    if (m_sleeping.load())
        return !m_woken.load();
    wz_event* ev = m_waitingOn.load();
    // A manual-reset event is only tested here, not consumed.
    return ev != nullptr && wz_event_wait(ev, 0) == 0;
}

// Sleeps on the player clock: a timer wakes the private event, so virtual time drives it too.
void CSyncPlay::SleepMs(uint64_t ms)
{
    // Cleared before the timer is added, or a callback firing at once could have its mark wiped.
    m_woken = false;
    m_sleeping = true;
    m_timer->AddTimer(jtplay::play_now_ms() + ms, &CSyncPlay::WakeCallback, this);
    // A stop sets this event too, so the sleep can end early and callers check Playing() again.
    wz_event_wait(&m_sleep, 0xFFFFFFFFu);
    m_sleeping = false;
}

void CSyncPlay::TimeLine()
{
    std::vector<MemberState> state;
    for (auto& m : m_members)
        state.push_back({m, false, 0, 0});
    // W is the due time of the last shown picture on the player clock, 0 until there is one; T is
    // the picked picture's own time, K its key flag, and p the index last chosen.
    uint64_t W = 0, T = 0;
    bool K = false;
    int p = 0;
    using Render = CNetStreamPlay::SyncRender;
    while (Playing()) {
        {
            // Changes are applied only here, so the indices into state hold for the rest of the
            // round.
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto& r : m_pendingRemove) {
                auto it = std::find_if(state.begin(), state.end(), [&](const MemberState& s) { return s.member == r; });
                if (it != state.end())
                    state.erase(it);
                auto mt = std::find(m_members.begin(), m_members.end(), r);
                if (mt != m_members.end())
                    m_members.erase(mt);
                // A member added and removed again before this point does not join.
                auto at = std::find(m_pendingAdd.begin(), m_pendingAdd.end(), r);
                if (at != m_pendingAdd.end())
                    m_pendingAdd.erase(at);
                r->SendMessage(33);
            }
            m_pendingRemove.clear();
            for (auto& a : m_pendingAdd) {
                // The group and its mode are set before the start, so the newcomer begins in step
                // with the others.
                a->SetSyncGroup(this);
                a->SetPlayMode(m_mode.load(), 0);
                a->StartPlay();
                state.push_back({a, false, 0, 0});
                m_members.push_back(a);
            }
            m_pendingAdd.clear();
        }
        if (state.empty()) {
            // The last member left while playing: idle until one comes or play stops.
            SleepMs(40);
            continue;
        }
        // The earliest time is known only once the members have all published. The events are
        // manual-reset and only the chosen member's is reset below, so the others do not block the
        // next round unless something else resets them.
        for (auto& s : state) {
            m_waitingOn = s.member->SyncEvent();
            wz_event_wait(s.member->SyncEvent(), 0xFFFFFFFFu);
            m_waitingOn = nullptr;
        }
        if (!Playing())
            break;
        if (m_mode.load() == 3) {
            // Mode 3 holds the time line and posts renders about every 40 ms; a member more than
            // 9999999 away from T is blanked.
            while (Playing() && m_mode.load() == 3) {
                for (auto& s : state) {
                    uint64_t t;
                    bool k;
                    s.member->SyncNext(t, k);
                    if (s.member->TryClaimRender()) {
                        const uint64_t gap = t > T ? t - T : T - t;
                        s.member->PostClaimedRender(gap > 9999999 ? Render::Black : Render::Next);
                    }
                }
                SleepMs(40);
            }
            if (!Playing())
                break;
            // The hold used clock time but no stream time, so pacing restarts from now.
            W = now_us();
        }
        size_t c = 0;
        T = kNone;
        for (size_t i = 0; i < state.size(); ++i) {
            bool k;
            state[i].member->SyncNext(state[i].next_time, k);
            // The strict comparison gives equal times to the member that comes first in the list.
            if (state[i].next_time < T) {
                T = state[i].next_time;
                K = k;
                c = i;
            }
        }
        if (m_mode.load() == 48) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            // Mode 48 goes round the members whatever their times: with three of them, 0 is
            // followed by 1, 2 and 0 again. The bound also covers a list that has shrunk.
            c = size_t(p + 1) >= state.size() ? 0 : size_t(p + 1);
        } else if (T == kNone) {
            SendMsgToPlayWnd(11);
            SleepMs(40);
            p = -1;
            continue;
        }
        MemberState& chosen = state[c];
        // Reset before the render is posted, so that a quick publication of the next picture is
        // not wiped out.
        chosen.member->ResetSyncEvent();
        bool claimed = false;
        while (!(claimed = chosen.member->TryClaimRender())) {
            if (!Playing())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        if (!Playing()) {
            // A stop between the claim and here: the claim is given back, or the member's own
            // stop would wait for a render nobody posts.
            if (claimed)
                chosen.member->PostClaimedRender(CNetStreamPlay::SyncRender::Current);
            break;
        }
        const uint64_t now = now_us();
        // Pacing continues while W is within two seconds of the clock; beyond that, or on the
        // first picture, it starts over at now.
        if (W != 0 && (W > now ? W - now : now - W) <= 1999999) {
            // Unsigned on purpose of the limit below: a time that steps back from 1000000 to
            // 960000 wraps to a huge value and becomes 40000. The limit is 20 seconds between two
            // key pictures of this member and 1.2 seconds otherwise.
            uint64_t d = T - m_lastTime.load();
            const uint64_t limit = (K && chosen.prev_key) ? 20000000 : 1200000;
            if (d > limit)
                d = 40000;
            chosen.prev_key = K;
            d = CalculatePts(d);
            // Counted from the previous due time, not from now, so small delays do not add up.
            // With W 5000000, d 40000 and now 5010000, W becomes 5040000 and the sleep is 30 ms.
            W += d;
            m_lastTime = T;
            if (W > now && W - now >= 3001)
                SleepMs((W - now) / 1000);
            if (!Playing()) {
                // Stopped while waiting: the claimed render is given back, nothing is shown.
                chosen.member->PostClaimedRender(CNetStreamPlay::SyncRender::Current);
                break;
            }
        } else {
            m_lastTime = T;
            W = now;
        }
        chosen.last_refresh = W;
        chosen.member->PostClaimedRender(Render::Next);
        for (size_t j = 0; j < state.size(); ++j) {
            // Members refreshed no more than 200 ms ago are left alone; 300000 since the last
            // refresh is enough for another.
            if (j == c || W < state[j].last_refresh || W - state[j].last_refresh < 200001)
                continue;
            if (!state[j].member->TryClaimRender())
                continue;
            state[j].last_refresh = W;
            // T is the smallest of the times, so the subtraction cannot wrap. Over ten seconds
            // ahead, or with no picture, the member goes black; nearer ones show their current
            // picture again.
            const bool far = state[j].next_time == kNone || state[j].next_time - T >= 10000001;
            state[j].member->PostClaimedRender(far ? Render::Black : Render::Current);
        }
        p = int(c);
    }
    // The flag changes under the mutex that Stop waits with, so the wake-up cannot slip between
    // its test and its wait.
    std::lock_guard<std::mutex> lock(m_doneMutex);
    m_timeLineRunning = false;
    m_doneCv.notify_all();
}
