#include "timer/SysMMTimerMngr.h"

#include "core/PlayClock.h"
#include "sl_task.h"

#include <algorithm>

namespace jtplay {

namespace {
std::mutex g_instance_mutex;
std::shared_ptr<CSysMMTimerMngr>& instance_slot()
{
    static auto* slot = new std::shared_ptr<CSysMMTimerMngr>;
    return *slot;
}
void destroy_at_exit()
{
    CSysMMTimerMngr::Destroy();
}
}  // namespace

std::shared_ptr<CSysMMTimerMngr> CSysMMTimerMngr::Instance()
{
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    auto& slot = instance_slot();
    if (!slot) {
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(destroy_at_exit);
        }
        slot = std::make_shared<CSysMMTimerMngr>();
        // A virtual clock drives the manager directly: every move fires what fell due.
        set_clock_moved_hook([] {
            if (auto m = CSysMMTimerMngr::Existing())
                m->FireDue(play_now_ms());
        });
    }
    return slot;
}

std::shared_ptr<CSysMMTimerMngr> CSysMMTimerMngr::Existing()
{
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    return instance_slot();
}

void CSysMMTimerMngr::Destroy()
{
    std::shared_ptr<CSysMMTimerMngr> old;
    {
        std::lock_guard<std::mutex> lock(g_instance_mutex);
        old.swap(instance_slot());
    }
    // The manager ends when its last user lets go (the loop is joined in its destructor).
}

CSysMMTimerMngr::CSysMMTimerMngr()
{
    wz_event_create(&wake_, 0, 0);
    wz_event_create(&exit_, 1, 0);
    wz_event_reset(&exit_);
    started_ = sl_task_add(&CSysMMTimerMngr::TimeLineWorkItem, this) == 0;
}

CSysMMTimerMngr::~CSysMMTimerMngr()
{
    StopTimeWorkItem();
    if (started_)
        wz_event_wait(&exit_, 0xFFFFFFFFu);
    wz_event_destroy(&wake_);
    wz_event_destroy(&exit_);
}

void* CSysMMTimerMngr::TimeLineWorkItem(void* self)
{
    static_cast<CSysMMTimerMngr*>(self)->TimeLine();
    return nullptr;
}

void CSysMMTimerMngr::TimeLine()
{
    int64_t wait = -1;
    for (;;) {
        // A virtual clock has no real-time bound: its moves fire entries through FireDue.
        const bool virt = play_clock()->IsVirtual();
        wz_event_wait(&wake_, (wait < 0 || virt) ? 0xFFFFFFFFu : static_cast<unsigned>(wait));
        if (!running_.load())
            break;
        wait = FireDue(play_now_ms());
    }
    wz_event_set(&exit_);
}

int64_t CSysMMTimerMngr::FireDue(uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!entries_.empty()) {
        const int64_t left = int64_t(entries_.front().due) - int64_t(now);
        if (left > 2)
            return left;
        const Entry e = entries_.front();
        entries_.erase(entries_.begin());
        e.callback(e.user);
    }
    return -1;
}

int CSysMMTimerMngr::AddTimer(uint64_t due, Callback callback, void* user)
{
    if (callback == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = std::upper_bound(entries_.begin(), entries_.end(), due,
                                   [](uint64_t d, const Entry& e) { return d < e.due; });
        entries_.insert(at, Entry{due, callback, user});
    }
    wz_event_set(&wake_);
    return 0;
}

void CSysMMTimerMngr::NotifyStopPlay(void* user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->user == user) {
            const Entry e = *it;
            it = entries_.erase(it);
            e.callback(e.user);
        } else {
            ++it;
        }
    }
}

void CSysMMTimerMngr::CancelTimers(void* user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [user](const Entry& e) { return e.user == user; }),
                   entries_.end());
}

void CSysMMTimerMngr::StopTimeWorkItem()
{
    if (running_.exchange(false))
        wz_event_set(&wake_);
}

bool CSysMMTimerMngr::NextDue(uint64_t& due) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty())
        return false;
    due = entries_.front().due;
    return true;
}

size_t CSysMMTimerMngr::Pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace jtplay
