// Alarm pages: alarm inputs and their outputs (AlarmIO 518, sent as 531 to devices of type 4),
// three inputs per record with PTZ linkage (AlarmNewIO 808), motion detection (AlarmMotion 516).
#pragma once

#include "CParamBase.h"

namespace jtparam {

// The device's number of alarm outputs (login information byte 169); nothing when it exceeds
// the 16 bytes the records hold for them.
std::optional<int> alarm_outputs(const param_call& call);

class AlarmIO : public CParamBase {
public:
    AlarmIO();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

class AlarmNewIO : public CParamBase {
public:
    AlarmNewIO();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout inputs_[3];
};

class AlarmMotion : public CParamBase {
public:
    AlarmMotion();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveAll(param_call& call, const std::string& json) override;

    // Region form from a channel status word: 1 polygons, 0 rectangles, 2 blocks.
    static int form_of(uint32_t word);

private:
    bool to_object(const param_call& call, const record& r, int ch, int form, Json::Value& o) const;
    layout head_, tail_;
};

}  // namespace jtparam
