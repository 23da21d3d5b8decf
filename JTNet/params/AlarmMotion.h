// Motion detection of each channel (page 516), its region in the form the channel status
// report of the device names: polygons, rectangles or blocks.
#pragma once

#include "CParamBase.h"

namespace jtparam {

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
