#include "WZNetSearchDevParamWrapper.h"

#include "net_log.h"
#include "search_record.h"

#include <string>
#include <unordered_set>

namespace wznet {

void WZNetSearchDevParamWrapper::add_records(std::vector<std::unique_ptr<SearchDevRsp>>&& records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : records)
        records_.push_back(std::move(r));
    records.clear();
}

bool WZNetSearchDevParamWrapper::admit(in_addr_t sender)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return quota_.admit(hl::sender_address::ipv4(sender));
}

WZNetSearchDevParamWrapper::~WZNetSearchDevParamWrapper()
{
    // Once per search, whatever the switches: a search that dropped devices says so.
    if (quota_.refused() != 0)
        write_net_log("search dev: %zu answers naming further devices dropped (at most %zu devices per sender "
                      "address, %zu in all)\n",
                      quota_.refused(), quota_.per_sender(), quota_.total());
    if (!callback_)
        return;
    try {
        std::unordered_set<std::string> seen;
        for (const auto& rec : records_) {
            // Two empty MAC texts are equal: only the first record without one is reported.
            if (!seen.insert(mac_key(*rec)).second)
                continue;
            callback_(rec.get(), user_);
        }
        callback_(nullptr, user_);
    } catch (...) {
        // A destructor must not throw; a callback that throws ends the delivery.
    }
}

}  // namespace wznet
