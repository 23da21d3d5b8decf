// Three alarm inputs per record with their PTZ linkage (page 808).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class AlarmNewIO : public CParamBase {
public:
    AlarmNewIO();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout inputs_[3];
};

}  // namespace jtparam
