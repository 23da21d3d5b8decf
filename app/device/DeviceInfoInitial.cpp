// DeviceInfo: initialise (activate) a device. Not built yet: takes the path of a road on which
// activation cannot run (status 58, result 11001).
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "QMultiEvent.h"

void DeviceInfo::startInitialDevice(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    record->setOperationStatus(58);
    postToRecord(record, new QMultiEvent(DeviceEventType::MultiActivate, 11001));
}
