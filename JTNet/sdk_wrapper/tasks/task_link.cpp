#include "player_link.h"

#include "hl/handle_table.h"
#include "player_api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace jtapi {

namespace {
using link_table = hl::handle_table<player_link>;
thread_local int t_delivering = 0;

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

bool player_link::in_delivery() { return t_delivering > 0; }

void player_link::end_player(void* play)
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

void player_link::wait_ended()
{
    ending().wait(std::chrono::hours(1));
}

void* player_link::open(base_instance* task)
{
    auto link = std::make_shared<player_link>(task);
    link->gate_.open();
    return link_table::instance().add(std::move(link));
}

void player_link::close(void* handle)
{
    if (auto link = link_table::instance().take(handle))
        link->gate_.close();
}

void player_link::deliver(void* handle, const std::function<void(base_instance&)>& fn)
{
    auto link = link_table::instance().find(handle);
    if (!link)
        return;
    auto pass = link->gate_.enter();
    if (!pass)
        return;
    ++t_delivering;
    struct leave {
        ~leave() { --t_delivering; }
    } guard;
    fn(*link->task_);
}

}  // namespace jtapi
