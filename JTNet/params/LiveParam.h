// The live controls of one channel at a time (page 715): flood light, siren, flash light, preview
// audio and line-out volume.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class LiveParam : public CParamBase {
public:
    LiveParam();
    std::string QueryAll(param_call& call, const std::string& condition) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
