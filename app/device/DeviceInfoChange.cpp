// DeviceInfo: change device name and type, developer options. Not built yet: each reports a
// failure.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startChangeDevice(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::startDeveloperPageQuery(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(21, true);
}

void DeviceInfo::startDeveloperPageSet(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}
