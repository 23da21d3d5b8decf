// The basic network settings (page 511), shown and saved with the IPv6 page 600 and the RTSP
// port page 548 as one object.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class NetBase : public CParamBase {
public:
    NetBase();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout base_, pppoe_, g3_, wifi_, switch_, v6_, rtsp_;
};

}  // namespace jtparam
