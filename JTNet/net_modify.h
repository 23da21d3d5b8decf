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

// 1 when at least one job got an accepting answer, else 0.
int8_t set_new_dev_info(const JTNetNewDevInfoEx& request);

}  // namespace wznet
