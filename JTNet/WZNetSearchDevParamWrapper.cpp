#include "WZNetSearchDevParamWrapper.h"

#include <cstring>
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
            // The MAC field compared as a byte string up to its NUL (two empty texts are equal).
            const std::string mac(rec->mac, strnlen(rec->mac, sizeof rec->mac));
            if (!seen.insert(mac).second)
                continue;
            callback_(rec.get(), user_);
        }
        callback_(nullptr, user_);
    } catch (...) {
        // A destructor must not throw; a callback that throws ends the delivery.
    }
}

}  // namespace wznet
