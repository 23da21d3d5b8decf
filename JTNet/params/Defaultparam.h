// Restore-defaults flags (page 521): a save only, of a record made afresh for each save.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class Defaultparam : public CParamBase {
public:
    Defaultparam();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
