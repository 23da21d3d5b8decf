// The sub-stream encoding of each channel (page 571).
#pragma once

#include "CParamBase.h"
#include "layout_list_reader.h"

namespace jtparam {

class SubEncode : public CParamBase {
public:
    SubEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
    layout_list_reader reader_{fields_};
};

}  // namespace jtparam
