// The record configuration of each channel with one head block for the device (page 519).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecConfig : public CParamBase {
public:
    RecConfig();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout head_, fields_;
};

}  // namespace jtparam
