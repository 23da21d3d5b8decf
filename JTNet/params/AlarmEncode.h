// The alarm-stream encoding of each channel (page 815), shown and saved with the main stream
// (page 570) of the same channel as its "AlarmStream".
#pragma once

#include "CParamBase.h"

namespace jtparam {

class AlarmEncode : public CParamBase {
public:
    AlarmEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
