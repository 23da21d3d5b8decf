// DeviceInfo: the steps of the batch upgrade. The transfer, restore and activation steps are not
// built yet: each ends the chain the way a failed step does. The callbacks only post.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "QMultiEvent.h"
#include "QUpgradeEvent.h"

#include <QTimer>

void DeviceInfo::startAutoUpgrade(void* arg)
{
    postToRecord(arg, new QUpgradeEvent(DeviceEventType::AutoUpgrade, 0));
}

void DeviceInfo::startAutoUpgradeRecovery(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->finishOperation(6, true);
}

void DeviceInfo::startAutoUpgradeInit(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    record->setOperationStatus(58);
    postToRecord(record, new QMultiEvent(DeviceEventType::AutoMultiActivate, 11001));
}

void DeviceInfo::stopAutoUpgrade()
{
    std::lock_guard<std::mutex> lock(sessionLock);
    upgradeHandle = nullptr;
}

void DeviceInfo::checkAutoUpgradeSearchTimeout()
{
    if (autoUpgradeSearchTimer)
        autoUpgradeSearchTimer->stop();
    postToRecord(this, new QUpgradeEvent(DeviceEventType::AutoUpgradeSearch, 11014));
}

void DeviceInfo::autoMultiSearchDeviceCallbackFun(const char* json, void* user)
{
    if (!json)
        postToRecord(user, new QUpgradeEvent(DeviceEventType::AutoUpgradeSearch, 11016));
}

void DeviceInfo::autoNormalSearchDeviceCallbackFun(const SearchDevRsp* reply, void* user)
{
    if (!reply)
        postToRecord(user, new QUpgradeEvent(DeviceEventType::AutoUpgradeSearch, 11016));
}

void DeviceInfo::autoUpgradeCallbackFunc(int code, int value, void* user)
{
    postToRecord(user, new QUpgradeEvent(DeviceEventType::AutoUpgrade, code, code == 394 ? value : 0));
}
