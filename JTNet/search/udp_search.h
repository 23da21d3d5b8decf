// The UDP search on port 9333: one request broadcast from every local interface, or one to every
// address of an IPv4 range, run as tasks of the task pool.
//
// A broadcast leaves through each interface, sent from that interface's address (the limited
// broadcast is routed by its source address, so it needs no route), on one socket bound to the
// wildcard address; one task gathers the answers on it, those sent to the PC's addresses and
// those sent to the limited broadcast alike, each matched to its interface's request.
//
// A range search runs at most `max_range_tasks` tasks; each keeps up to `max_in_flight`
// addresses waiting for answers on one socket and tells the answers apart by their sender. Sends
// are paced across the tasks (`range_sends_per_second`), so answers arrive spread out instead of
// queueing behind each other in switches and busy devices; every address gets its full receive
// time-out from the moment its own request leaves.
//
// Both end by time, not by silence: datagrams are judged by when the kernel queued them (by when
// they were read where the kernel gives no stamps), and a wake-up reads a bounded number, so a
// sender as fast as the reader (a device gone wild, a stranger, garbage) cannot keep a search
// beyond its answer window. Each sender address fills at most its share of the devices a search
// keeps, so one that answers with device after made-up device crowds out no other.
#pragma once

#include "JTNet.h"

#include <atomic>
#include <cstdint>

namespace wznet {

struct search_tuning {
    std::atomic<unsigned> answer_window_ms{5000};  // answers later than this after the send end it
    std::atomic<unsigned> max_range_tasks{16};
    std::atomic<unsigned> max_in_flight{64};
    std::atomic<unsigned> range_sends_per_second{2000};  // 0: unpaced
    static search_tuning& instance();
};

// Returns at once. False when the request left through no interface: the callback is then never
// called. Otherwise the callback ends the search with one null record.
[[nodiscard]] bool start_broadcast_search(const JTNetSearchDevParam& param);
// Returns at once; the callback ends every search with one null record.
void start_range_search(const JTNetSearchDevPoint2PointParam& param);

}  // namespace wznet
