// The broadcast network modify: one job per local IPv4 address (and per request layout), each on
// a thread of its own, waiting for the named device's answer.
#pragma once

#include "JTNet.h"

#include <atomic>
#include <cstdint>

namespace wznet {

struct modify_tuning {
    std::atomic<unsigned> send_timeout_ms{5000};
    std::atomic<unsigned> recv_timeout_ms{10000};  // silence that ends a job
    static modify_tuning& instance();
};

// Whether the request also goes out in the older 116-byte layout: only when user name and
// password fit its fields whole.
bool old_layout_fits(const JTNetNewDevInfoEx& request);

// 1 when at least one job got an accepting answer, else 0.
int8_t set_new_dev_info(const JTNetNewDevInfoEx& request);

}  // namespace wznet
