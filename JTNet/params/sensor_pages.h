// Alarm sensor pages: PIR detection per channel (AlarmPIR, 723) and flood light and siren per
// channel (FloodLight, 838). Both records hold a detection region whose form the record's
// "MbRow" chooses.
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

class FloodLight : public CParamBase {
public:
    FloodLight();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
