// DeviceInfo: reboot. Not built yet: reports the reboot as refused (status 31).
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startRebootDevice(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(31, true);
}

void DeviceInfo::startInerRebootDevice(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(31, true);
}
