// System settings, date, time, daylight saving and NTP (page 524), with the DST and NTP
// sub-records as nested objects.
#pragma once

#include "RecordPage.h"

namespace jtparam {

class SysParamDst : public RecordPage {
public:
    SysParamDst();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout dst_, ntp_;
};

}  // namespace jtparam
