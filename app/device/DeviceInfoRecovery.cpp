// DeviceInfo: restore defaults (device SDK parameter 521, or the web API's Reset/Range then a
// secured Reset/Set, which the device information page's load defaults also takes on a web
// login) and the cloud-type restore.
//
// Departures, each a mend: a Reset/Set is accepted only when the device answers HTTP 200 with
// "result" "success" (a refusal in a 200 body was counted as success); only result 1 of the
// parameter set is success (2 is the device's refusal); a cloud restore under a protocol
// setting other than 0 and 1 fails with status 6 instead of leaving the row busy; the restore
// takes the road the login took, so editions 43 and 44 (logged in over the web API under either
// protocol setting) reset the web groups their page offers instead of failing on a device-SDK
// request without a connection.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "DeviceInfoUtil.h"
#include "KeyedRequest.h"
#include "MaintenanceRecords.h"
#include "Singleton.h"
#include "WZAppSetting.h"

namespace {

constexpr int kDeviceInfoRecoveryAccepted = 5;
constexpr int kDeviceInfoRecoveryFailed = 6;
constexpr int kDeviceInfoRecoveryKeyFailed = 25;
constexpr int kNoRange = 26;
constexpr int kKeyDerived = 39;
constexpr int kNoCloudRange = 79;
constexpr uint32_t kRestoreParam = 521;
constexpr char kRangePath[] = "/API/Maintenance/Reset/Range";
constexpr char kResetPath[] = "/API/Maintenance/Reset/Set";

bool rangeAllowed()
{
    const WZAppSetting* s = Singleton<WZAppSetting>::instance();
    return s->edition == 43 || s->edition == 44 || s->edition == 40 || s->currentProtocol == 0;
}

QByteArray rangeReply(const DeviceInfo& d)
{
    WebApiSession session(d.webApiTarget());
    return QByteArray::fromStdString(session.post(kRangePath).body);
}

bool accepted(const WebReply& r)
{
    return r.ok && r.resultSuccess();
}

}  // namespace

bool DeviceInfo::startCheckRange()
{
    if (!rangeAllowed())
        return false;
    std::array<bool, 11> offered{};
    if (!maintenance::parseResetRange(rangeReply(*this), offered))
        return false;
    resetRangeFlags = offered;
    for (bool b : offered)
        if (b)
            return true;
    return false;
}

bool DeviceInfo::startCheckCloudRange()
{
    if (!rangeAllowed())
        return false;
    QStringList items;
    if (!maintenance::parseFactoryTypes(rangeReply(*this), items))
        return false;
    factoryTypeItems.append(items);
    return true;
}

void DeviceInfo::startRecoveryDevice(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    // The road the login took: editions 43 and 44 log in over the web API whatever the protocol
    // setting, so there is no device-SDK connection for parameter 521 (and their page stores the
    // web groups).
    const bool sdkRoad = d->foundByOnvif ? Singleton<WZAppSetting>::instance()->currentProtocol != 0 : !useWebRoad();
    if (sdkRoad) {
        const QByteArray record = maintenance::restoreRecord(d->defaultGroupFlags);
        JTNetSetParamParam request{};
        request.param_type = kRestoreParam;
        request.param = record.constData();
        const bool accepted = sdkAccepted(DeviceRoads::current().setParam(d->currentConnection(), &request));
        d->finishOperation(accepted ? kDeviceInfoRecoveryAccepted : kDeviceInfoRecoveryFailed, true);
        return;
    }
    const std::array<bool, 9> choice = d->defaultGroupFlags2;
    const int result = d->resetOverWeb(
        [choice](const std::array<bool, 11>& offered) { return maintenance::resetSetData(choice, offered); });
    d->finishOperation(result, true);
}

int DeviceInfo::resetOverWeb(const std::function<QJsonObject(const std::array<bool, 11>&)>& groupsFor)
{
    if (!startCheckRange())
        return kNoRange;
    WebApiSession session(webApiTarget());
    auto data = keyedData(session, DevicePassword::loginBytes(password));
    if (!data)
        return kDeviceInfoRecoveryKeyFailed;
    setOperationStatus(kKeyDerived);
    refreshPages(false);
    const QJsonObject groups = groupsFor(resetRangeFlags);
    for (auto it = groups.begin(); it != groups.end(); ++it)
        data->insert(it.key(), it.value());
    const WebReply reply = session.post(kResetPath, WebApiSession::envelope(*data));
    return accepted(reply) ? kDeviceInfoRecoveryAccepted : kDeviceInfoRecoveryFailed;
}

void DeviceInfo::startCloudRecoveryDeviceWork(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    if (Singleton<WZAppSetting>::instance()->currentProtocol != 0) {
        d->finishOperation(kDeviceInfoRecoveryFailed, true);
        return;
    }
    if (!d->startCheckCloudRange()) {
        d->finishOperation(kNoCloudRange, true);
        return;
    }
    WebApiSession session(d->webApiTarget());
    auto data = keyedData(session, DevicePassword::loginBytes(d->password));
    if (!data) {
        d->finishOperation(kDeviceInfoRecoveryKeyFailed, true);
        return;
    }
    data->insert(QStringLiteral("factory_type"), maintenance::cloudFactoryType(d->cloudResetType, d->factoryTypeItems));
    const WebReply reply = session.post(kResetPath, WebApiSession::envelope(*data));
    d->finishOperation(accepted(reply) ? kDeviceInfoRecoveryAccepted : kDeviceInfoRecoveryFailed, true);
}
