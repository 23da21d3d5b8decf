// The recording status of every channel (page 702, query only).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecInfo : public CParamBase {
public:
    RecInfo();
    std::string QueryAll(param_call& call, bool defaults) override;
};

}  // namespace jtparam
