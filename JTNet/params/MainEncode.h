// The main-stream encoding of each channel (page 570).
#pragma once

#include "CParamBase.h"
#include "layout_list_reader.h"

namespace jtparam {

class MainEncode : public CParamBase {
public:
    MainEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;
    const layout& fields() const { return fields_; }

private:
    layout fields_;
    layout_list_reader reader_{fields_};
};

}  // namespace jtparam
