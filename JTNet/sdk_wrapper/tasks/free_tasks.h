// Tasks without a device (local playback, sync groups, conversion, local thumbnails): each is
// held by its handle in one table; calls and the stop take the holder's lock in turn. A sync
// group holds its members' holders, so their handles stay usable until the group ends them.
#pragma once

#include "../base_instance.h"

#include "hl/handle_table.h"

#include <memory>
#include <mutex>

namespace jtapi {

struct free_task {
    std::mutex mu;
    std::unique_ptr<base_instance> task;  // null once the task has ended
};
using free_table = hl::handle_table<free_task>;

}  // namespace jtapi
