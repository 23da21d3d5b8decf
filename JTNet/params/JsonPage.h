// The JSON pass-through page (429): the caller's JSON text goes to the device as it stands and
// the device's JSON answer comes back. An asynchronous set reports the device's answer later as
// a message to the application; the exchange holds the device object until that answer.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class JsonPage : public CParamBase {
public:
    JsonPage();
    std::string QueryAll(param_call& call, const std::string& condition) override;
    int SaveAll(param_call& call, const std::string& json) override;

    static constexpr int kBusy = -3;
    // The message an asynchronous set's answer becomes.
    static Json::Value answer_message(const char* text, size_t length);
};

}  // namespace jtparam
