// Cloud storage settings with one drive item per channel (page 805).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class VeltoCloSto : public CParamBase {
public:
    VeltoCloSto();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout head_, drive_;
};

}  // namespace jtparam
