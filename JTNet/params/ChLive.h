// The on-screen display of each channel (page 573): names and their positions, date and time,
// multi-row text, watermark and colours.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class ChLive : public CParamBase {
public:
    ChLive();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveAll(param_call& call, const std::string& json) override;
    const layout& fields() const { return fields_; }

private:
    layout fields_;
};

}  // namespace jtparam
