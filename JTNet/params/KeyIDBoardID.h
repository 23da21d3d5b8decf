// The key id, board id and device type (page 582).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class KeyIDBoardID : public CParamBase {
public:
    KeyIDBoardID();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;
};

}  // namespace jtparam
