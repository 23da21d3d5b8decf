// Passive-infrared detection of each channel and its alarm linkage (page 723).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class AlarmPIR : public CParamBase {
public:
    AlarmPIR();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    void to_object(const record& r, int ch, int outputs, Json::Value& o) const;
    layout fields_;
};

}  // namespace jtparam
