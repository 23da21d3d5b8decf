// DeviceInfo: parameter export and import. Not built yet: both report a failed operation.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"

void DeviceInfo::startExportDevice()
{
    setOperationStatus(6);
}

void DeviceInfo::startImportDevice(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::exportBackupCallback(const void*, uint32_t, void*) {}
