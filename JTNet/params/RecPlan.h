// The weekly recording schedule of each channel (page 520).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecPlan : public CParamBase {
public:
    RecPlan();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout always_, smart_, subs_;
};

}  // namespace jtparam
