// Network pages: the basic network settings (NetBase, page 511, shown with the IPv6 page 600 and
// the RTSP port page 548 in one object) and the key id and board id (KeyIDBoardID, page 582).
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

class KeyIDBoardID : public CParamBase {
public:
    KeyIDBoardID();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;
};

}  // namespace jtparam
