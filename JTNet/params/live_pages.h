// Live view pages: the on-screen display of each channel (ChLive, 573) and the live controls of
// one channel at a time (LiveParam, 715).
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

class LiveParam : public CParamBase {
public:
    LiveParam();
    std::string QueryAll(param_call& call, const std::string& condition) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout fields_;
};

// Copies a one-channel answer over every record (positions 0 to 31) whose bit is set in the
// answer's channel selector (u32 at 4).
void spread_by_selector(const record& got, record_list& list);

}  // namespace jtparam
