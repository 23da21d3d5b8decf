// DeviceInfo: password change and the account-rules check. The change itself is not built yet:
// it reports a failed operation.
#include "DeviceInfo.h"

#include "AccountRules.h"
#include "DeviceInfoUtil.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiSession.h"

void DeviceInfo::startmodifyPassword(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

int DeviceInfo::checkAccountRules()
{
    const int edition = Singleton<WZAppSetting>::instance()->edition;
    if (edition != 43 && edition != 44)
        return AccountRules::Accepted;
    WebApiSession session(webApiTarget());
    const WebReply reply = session.post("/API/AccountRules/Get");
    AccountRules rules;
    if (!reply.ok || !rules.parse(reply.body))
        return AccountRules::RulesUnreadable;
    return rules.check(activatePassword, userName);
}
