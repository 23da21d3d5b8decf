// The device log search (page 160608): a time range and type as a JSON condition, the device's
// log entries as JSON. The reply's count and entry size are checked against its body.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class Devlog : public CParamBase {
public:
    Devlog();
    std::string QueryAll(param_call& call, const std::string& condition) override;

    // The entries of a reply body as the "logArr" value; nothing when the body's count or entry
    // size does not fit the body.
    static std::optional<Json::Value> entries(const uint8_t* body, size_t length);
};

}  // namespace jtparam
