// Recording pages: the record configuration of each channel with one head block for the device
// (RecConfig, 519) and the weekly recording schedule of each channel (RecPlan, 520).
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

class RecPlan : public CParamBase {
public:
    RecPlan();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout always_, smart_, subs_;
};

}  // namespace jtparam
