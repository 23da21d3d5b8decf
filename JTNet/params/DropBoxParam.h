// The credentials of the cloud upload (page 828): a save only.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class DropBoxParam : public CParamBase {
public:
    DropBoxParam();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
