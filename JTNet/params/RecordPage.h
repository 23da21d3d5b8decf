// A page of one fixed record shown as one JSON object (no "ch"): read with the one-record query,
// edited key by key (a missing key keeps the device's value) and sent back whole.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecordPage : public CParamBase {
public:
    RecordPage(uint32_t page, uint32_t size, layout fields);
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

protected:
    uint32_t size_;
    layout fields_;
};

}  // namespace jtparam
