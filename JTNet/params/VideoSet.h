// The image settings of each channel (page 508).
#pragma once

#include "CParamBase.h"

namespace jtparam {

// SaveOne needs an earlier QueryOne of the same channel, because it edits the record kept by that
// query instead of building one from the JSON.
class VideoSet : public CParamBase {
public:
    VideoSet();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveAll(param_call& call, const std::string& json) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout all_, one_, save_all_, sun_;
};

}  // namespace jtparam
