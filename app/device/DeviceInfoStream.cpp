// DeviceInfo: stream parameters and time correction. Not built yet: each reports a failure.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startQueryStream(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(21, true);
}

void DeviceInfo::startSetStream(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::startTimeCorrection(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}
