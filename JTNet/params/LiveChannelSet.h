// The live settings of one channel of a battery or flood-light camera (page 820).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class LiveChannelSet : public CParamBase {
public:
    LiveChannelSet();
    std::string QueryOne(param_call& call, int channel) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
