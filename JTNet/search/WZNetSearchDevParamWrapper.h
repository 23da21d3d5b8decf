// The shared result of one UDP search: delivers its records when the last reference goes.
#pragma once

#include "JTNet.h"

#include <hl/net/sender_quota.h>

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wznet {

class WZNetSearchDevParamWrapper {
public:
    WZNetSearchDevParamWrapper(JTNetSearchDevCallback callback, void* user, int8_t search_type,
                               uint16_t timeout_ms)
        : callback_(callback), user_(user), search_type_(search_type), timeout_ms_(timeout_ms)
    {
    }
    // Delivery: duplicates (equal MAC text) removed, one call per record in list order, then
    // one call with null. Runs on the thread that drops the last reference.
    ~WZNetSearchDevParamWrapper();
    WZNetSearchDevParamWrapper(const WZNetSearchDevParamWrapper&) = delete;
    WZNetSearchDevParamWrapper& operator=(const WZNetSearchDevParamWrapper&) = delete;

    int8_t search_type() const { return search_type_; }
    uint16_t timeout_ms() const { return timeout_ms_; }

    // A search that never started: nothing is delivered, not even the end call.
    void discard() { callback_ = nullptr; }

    // Takes the records over, appended in order.
    void add_records(std::vector<std::unique_ptr<SearchDevRsp>>&& records);

    // Counts one more device from `sender` (network order) while its share and the search's cap
    // have room; a task keeps the device only then. Shared by every task of the search.
    [[nodiscard]] bool admit(in_addr_t sender);

private:
    JTNetSearchDevCallback callback_;
    void* user_;
    int8_t search_type_;
    uint16_t timeout_ms_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SearchDevRsp>> records_;
    hl::sender_quota quota_;
};

}  // namespace wznet
