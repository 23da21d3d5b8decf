// The user accounts page (505): names, three passwords per user, rights and channel masks. The
// client kind of a condition query (165) masks the passwords of every later query of that device
// and keeps its short passwords out of every save; a save never writes a masked value as a
// password, whatever the client kind.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class SysParamUSer : public CParamBase {
public:
    SysParamUSer();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryAll(param_call& call, const std::string& condition) override;
    int SaveAll(param_call& call, const std::string& json) override;
    int ModifyPassword(param_call& call, const std::string& json) override;
    int ModifyUserAndPassword(param_call& call, const std::string& json) override;

    static constexpr int kMaskingClient = 165;
    // Save answers beyond 0, 1 and 2.
    static constexpr int kSamePassword = 21, kWrongCurrentPassword = 22;

private:
    std::string query(param_call& call, bool defaults);
    int send(param_call& call, const record_list& users) const;
    layout names_, shorts_, rights_;
};

}  // namespace jtparam
