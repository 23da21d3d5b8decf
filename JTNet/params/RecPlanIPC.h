// The recording schedule of IP-camera channels (registry id 160825, device page 520): only the
// schedule bits it shows change, the bits of the other schedule page stay.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecPlanIPC : public CParamBase {
public:
    RecPlanIPC();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout weeks_;
};

}  // namespace jtparam
