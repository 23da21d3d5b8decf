// The IP-camera channels of a recorder (page 530): the channel bindings, the cameras the
// recorder finds and has not bound (temporary query 310), and the commands that bind, change and
// unbind cameras and change a camera's network settings through the recorder (page 848).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class IPCSet : public CParamBase {
public:
    IPCSet();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string GetAll(param_call& call) override;
    std::string QueryAll2(param_call& call) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    int add(param_call& call, const Json::Value& data) const;
    int modify(param_call& call, const Json::Value& data) const;
    int unbind(param_call& call, const Json::Value& data) const;
    int remote_net(param_call& call, const Json::Value& data) const;

    layout channel_, search_, add_, modify_, net_;
};

}  // namespace jtparam
