#include "task_link.h"

#include "hl/handle_table.h"
#include "player_api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace jtapi {

namespace {
using link_table = hl::handle_table<task_link>;

// Players being ended on threads of their own. The count outlives its users: at exit a static's
// destructor waits (bounded) so no such thread still runs in the player while statics go.
struct ending_players {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;

    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [this] { return pending == 0; });
    }
    ~ending_players() { wait(std::chrono::seconds(5)); }
};

ending_players& ending()
{
    static ending_players e;
    return e;
}
}  // namespace

bool task_link::in_delivery() { return hl::callback_gate::in_delivery(); }

void task_link::end_player(void* play)
{
    if (!play)
        return;
    auto end = [play] {
        JTPlayStopPlay(play);
        JTPlayDestroyPlayInstance(play);
    };
    if (!in_delivery()) {
        end();
        return;
    }
    auto& e = ending();
    {
        std::lock_guard<std::mutex> lock(e.mu);
        ++e.pending;
    }
    try {
        std::thread([end, &e] {
            end();
            std::lock_guard<std::mutex> lock(e.mu);
            --e.pending;
            e.cv.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(e.mu);
        --e.pending;
        // No thread to spare: the instance stays until the process ends rather than ending
        // itself on its own callback thread.
    }
}

void task_link::wait_ended()
{
    ending().wait(std::chrono::hours(1));
}

void* task_link::open(base_instance* task)
{
    auto link = std::make_shared<task_link>(task);
    link->gate_.open();
    return link_table::instance().add(std::move(link));
}

void task_link::shut(void* handle)
{
    if (auto link = link_table::instance().find(handle))
        link->gate_.shut();
}

void task_link::close(void* handle)
{
    if (auto link = link_table::instance().take(handle))
        link->gate_.close();
}

task_link::delivery task_link::enter(void* handle)
{
    delivery d;
    auto link = link_table::instance().find(handle);
    if (!link)
        return d;
    d.pass_ = link->gate_.enter();
    if (d.pass_)
        d.link_ = std::move(link);
    return d;
}

void task_link::deliver(void* handle, const std::function<void(base_instance&)>& fn)
{
    if (auto d = enter(handle))
        fn(d.task());
}

void task_link::deliver_serial(void* handle, std::function<void(base_instance&)> fn)
{
    auto link = link_table::instance().find(handle);
    if (!link)
        return;
    {
        std::lock_guard<std::mutex> lock(link->serial_mu_);
        link->serial_.push_back(std::move(fn));
        if (link->serial_busy_)
            return;
        link->serial_busy_ = true;
    }
    for (;;) {
        std::function<void(base_instance&)> next;
        {
            std::lock_guard<std::mutex> lock(link->serial_mu_);
            if (link->serial_.empty()) {
                link->serial_busy_ = false;
                return;
            }
            next = std::move(link->serial_.front());
            link->serial_.pop_front();
        }
        // A closed link drops what is left: the task may be gone.
        auto pass = link->gate_.enter();
        if (pass)
            next(*link->task_);
    }
}

}  // namespace jtapi
