// What an alarm input switches, per input (page 518, sent as 531 to devices of type 4).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class AlarmIO : public CParamBase {
public:
    AlarmIO();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
