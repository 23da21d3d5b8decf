// System information (page 502) with the extended record (page 803).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class CSysInfBase : public CParamBase {
public:
    CSysInfBase();
    std::string QueryAll(param_call& call, const std::string& condition) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout info_, ext_;
};

}  // namespace jtparam
