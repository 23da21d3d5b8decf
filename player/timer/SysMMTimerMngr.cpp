#include "timer/SysMMTimerMngr.h"

#include "core/PlayClock.h"
#include "sl_task.h"
#include "wz_event.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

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

struct CSysMMTimerMngr::Core {
    struct Entry {
        uint64_t due;
        Callback callback;
        void* user;
    };
    // An entry being fired, and the thread it fires on.
    struct Firing {
        void* user;
        std::thread::id thread;
    };

    Core()
    {
        wz_event_create(&wake, 0, 0);
        wz_event_create(&exit, 1, 0);
        wz_event_reset(&exit);
    }
    ~Core()
    {
        wz_event_destroy(&wake);
        wz_event_destroy(&exit);
    }

    // Fires the entries due at now (up to 2 ms early) until stopped; the milliseconds to the
    // next entry, or -1.
    int64_t FireDue(uint64_t now)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running.load() && !entries.empty()) {
            const int64_t left = int64_t(entries.front().due) - int64_t(now);
            if (left > 2)
                return left;
            const Entry e = entries.front();
            entries.erase(entries.begin());
            Fire(lock, e);
        }
        return -1;
    }

    // Fires e without the lock; cancels of its user wait for it meanwhile.
    void Fire(std::unique_lock<std::mutex>& lock, const Entry& e)
    {
        firing.push_back({e.user, std::this_thread::get_id()});
        lock.unlock();
        e.callback(e.user);
        lock.lock();
        const auto self = std::this_thread::get_id();
        firing.erase(std::find_if(firing.begin(), firing.end(),
                                  [&](const Firing& f) { return f.user == e.user && f.thread == self; }));
        idle.notify_all();
    }

    // Waits until no entry of user (any user: null) fires on another thread than the caller's.
    void WaitFired(std::unique_lock<std::mutex>& lock, void* user)
    {
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::none_of(firing.begin(), firing.end(), [&](const Firing& f) {
                return (user == nullptr || f.user == user) && f.thread != self;
            });
        });
    }

    void Remove(void* user)
    {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [user](const Entry& e) { return e.user == user; }),
                      entries.end());
    }

    wz_event wake{};
    wz_event exit{};
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Entry> entries;
    std::vector<Firing> firing;
    std::atomic<bool> running{true};
    std::atomic<std::thread::id> loop_thread{};
};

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
    // The manager ends when its last user lets go.
}

CSysMMTimerMngr::CSysMMTimerMngr() : core_(std::make_shared<Core>())
{
    auto* loop_core = new std::shared_ptr<Core>(core_);
    started_ = sl_task_add(&CSysMMTimerMngr::TimeLineWorkItem, loop_core) == 0;
    if (!started_)
        delete loop_core;
}

CSysMMTimerMngr::~CSysMMTimerMngr()
{
    StopTimeWorkItem();
    // From a callback on the loop the loop ends once the callback has returned, still holding
    // what it uses.
    if (started_ && core_->loop_thread.load() != std::this_thread::get_id())
        wz_event_wait(&core_->exit, 0xFFFFFFFFu);
}

void* CSysMMTimerMngr::TimeLineWorkItem(void* core)
{
    const std::shared_ptr<Core> c = std::move(*static_cast<std::shared_ptr<Core>*>(core));
    delete static_cast<std::shared_ptr<Core>*>(core);
    c->loop_thread = std::this_thread::get_id();
    int64_t wait = -1;
    for (;;) {
        // A virtual clock has no real-time bound: its moves fire entries through FireDue.
        const bool virt = play_clock()->IsVirtual();
        wz_event_wait(&c->wake, (wait < 0 || virt) ? 0xFFFFFFFFu : static_cast<unsigned>(wait));
        if (!c->running.load())
            break;
        wait = c->FireDue(play_now_ms());
    }
    wz_event_set(&c->exit);
    return nullptr;
}

int64_t CSysMMTimerMngr::FireDue(uint64_t now)
{
    return core_->FireDue(now);
}

int CSysMMTimerMngr::AddTimer(uint64_t due, Callback callback, void* user)
{
    if (callback == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        auto at = std::upper_bound(core_->entries.begin(), core_->entries.end(), due,
                                   [](uint64_t d, const Core::Entry& e) { return d < e.due; });
        core_->entries.insert(at, Core::Entry{due, callback, user});
    }
    wz_event_set(&core_->wake);
    return 0;
}

void CSysMMTimerMngr::NotifyStopPlay(void* user)
{
    std::unique_lock<std::mutex> lock(core_->mutex);
    for (;;) {
        auto it = std::find_if(core_->entries.begin(), core_->entries.end(),
                               [user](const Core::Entry& e) { return e.user == user; });
        if (it == core_->entries.end())
            return;
        const Core::Entry e = *it;
        core_->entries.erase(it);
        core_->Fire(lock, e);
    }
}

void CSysMMTimerMngr::CancelTimers(void* user)
{
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->Remove(user);
    core_->WaitFired(lock, user);
    // What a callback it waited for added meanwhile goes too.
    core_->Remove(user);
}

void CSysMMTimerMngr::StopTimeWorkItem()
{
    if (core_->running.exchange(false))
        wz_event_set(&core_->wake);
}

bool CSysMMTimerMngr::NextDue(uint64_t& due) const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->entries.empty())
        return false;
    due = core_->entries.front().due;
    return true;
}

size_t CSysMMTimerMngr::Pending() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->entries.size();
}

}  // namespace jtplay
