// Flood light, siren and motion linkage of each channel (page 838).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class FloodLight : public CParamBase {
public:
    FloodLight();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
