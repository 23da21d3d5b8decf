// DeviceInfo: OSD parameters. Not built yet: each reports a failure.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startOSDSet(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::startQueryOSD(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(21, true);
}
