/*
 * Lets player callbacks reach a task through a handle instead of a raw pointer. open() registers a
 * link, deliver() looks it up and passes its gate before calling the task, and close() removes it
 * and shuts the gate. A per-thread count of running deliveries tells end_player() when it must end
 * the player on another thread.
 */
#include "player_link.h"

#include "hl/handle_table.h"
#include "player_api.h"

#include <thread>

namespace jtapi {

namespace {
using link_table = hl::handle_table<player_link>;
thread_local int t_delivering = 0;
}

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
    try {
        std::thread(end).detach();
    } catch (...) {
        // No thread to spare: the instance stays until the process ends rather than ending
        // itself on its own callback thread.
    }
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
    // A count rather than a flag, so nested deliveries on one thread stay marked until the
    // outermost leaves; the guard lowers it even if fn throws.
    ++t_delivering;
    struct leave {
        ~leave() { --t_delivering; }
    } guard;
    fn(*link->task_);
}

}  // namespace jtapi
