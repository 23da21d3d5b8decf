#include "WZNetSearchDevParamWrapper.h"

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

WZNetSearchDevParamWrapper::~WZNetSearchDevParamWrapper()
{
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
