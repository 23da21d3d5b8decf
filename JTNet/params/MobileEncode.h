// The mobile-stream encoding of each channel (page 572), or the area encoding (page 704) on
// devices that announce it in their login information.
#pragma once

#include "CParamBase.h"
#include "layout_list_reader.h"

namespace jtparam {

class MobileEncode : public CParamBase {
public:
    MobileEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_, area_fields_, rect_fields_;
    layout_list_reader reader_{fields_};
};

}  // namespace jtparam
