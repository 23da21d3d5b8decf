// DeviceInfo: restore defaults (local and cloud type). Not built yet: each reports a failure.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startRecoveryDevice(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::startCloudRecoveryDeviceWork(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

bool DeviceInfo::startCheckCloudRange()
{
    return false;
}

bool DeviceInfo::startCheckRange()
{
    return false;
}
