// The push registration of a phone (page 596): a save only.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class WZPush : public CParamBase {
public:
    WZPush();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
