// DeviceInfo: password change and the account-rules check. Not built yet: the change reports a
// failed operation and the check reports that the rules could not be read.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startmodifyPassword(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

int DeviceInfo::checkAccountRules()
{
    return 202;
}
