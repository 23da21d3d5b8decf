// DeviceInfo: the single firmware upgrade. Until the upgrade transfer is built the operation
// ends as a failed upgrade (code 390), through the dispatcher's usual path.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "QUpgradeEvent.h"

void DeviceInfo::startUpgradeDevice()
{
    postToRecord(this, new QUpgradeEvent(DeviceEventType::Upgrade, 390));
}

void DeviceInfo::stopUpgradeDevice()
{
    std::lock_guard<std::mutex> lock(sessionLock);
    upgradeHandle = nullptr;
}

void DeviceInfo::upgradeCallback(int code, int value, void* user)
{
    postToRecord(user, new QUpgradeEvent(DeviceEventType::Upgrade, code, code == 394 ? value : 0));
}

void DeviceInfo::checkUpgradeResult(bool ok)
{
    postToRecord(this, new QUpgradeEvent(DeviceEventType::Upgrade, ok ? 391 : 390));
}

void DeviceInfo::checkAutoUpgradeResult(bool ok)
{
    postToRecord(this, new QUpgradeEvent(DeviceEventType::AutoUpgrade, ok ? 391 : 390));
}
