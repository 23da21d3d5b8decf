// The disks and the overwrite switches (page 503).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class SysInfHdd : public CParamBase {
public:
    SysInfHdd();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout head_, disk_;
};

}  // namespace jtparam
