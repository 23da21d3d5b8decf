// The UDP search on port 9333: one request to the broadcast address, or one to every address
// of an IPv4 range, run as tasks of the task pool.
//
// A range search runs at most `max_range_tasks` tasks; each keeps up to `max_in_flight`
// addresses waiting for answers on one socket and tells the answers apart by their sender, so
// the thread count stays bounded while every address still gets its full receive time-out.
#pragma once

#include "JTNet.h"

#include <atomic>
#include <cstdint>

namespace wznet {

struct search_tuning {
    std::atomic<unsigned> answer_window_ms{5000};  // answers later than this after the send end it
    std::atomic<unsigned> max_range_tasks{16};
    std::atomic<unsigned> max_in_flight{64};
    static search_tuning& instance();
};

// Both return at once; the callback ends every search with one null record.
void start_broadcast_search(const JTNetSearchDevParam& param);
void start_range_search(const JTNetSearchDevPoint2PointParam& param);

}  // namespace wznet
