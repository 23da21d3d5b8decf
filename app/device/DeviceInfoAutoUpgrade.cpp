// DeviceInfo: the steps of the batch upgrade (upgrade, restore defaults, activation) and its stop.
// The transitions between them are BatchUpgradeMachine's; the re-find rounds are
// BatchRefindSearch's. Every step ends in an event or a status the machine takes: none leaves the
// device running without an end.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "DeviceInfoUtil.h"
#include "QMultiEvent.h"
#include "QUpgradeEvent.h"
#include "UpgradeCodes.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiSession.h"
#include "httpRequest.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <utility>

namespace {

constexpr int kStatusKeyFailed = 25;
constexpr int kStatusResetGoingOut = 39;
constexpr int kStatusResetDone = 5;
constexpr int kStatusResetFailed = 6;
constexpr int kStatusActivating = 30;
constexpr int kStatusNoIdentity = 58;

// The groups of a Reset/Range reply, in the order of DeviceInfo::resetRangeFlags.
const char* const kRangeGroups[] = {"channel", "record", "event", "ai", "network", "except_network_param",
                                    "device", "system", "alarm", "secondary_authentication", "storage"};
enum RangeGroup { Channel, Record, EventGroup, Ai, Network, ExceptNetwork, Device, System, Alarm, SecondaryAuth, Storage };

void postActivation(DeviceInfo* record, int code)
{
    DeviceInfo::postToRecord(record, new QMultiEvent(DeviceEventType::AutoMultiActivate, code));
}

}  // namespace

std::optional<std::array<bool, 11>> DeviceInfo::parseResetRange(const std::string& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue data = doc.object().value(QStringLiteral("data"));
    if (!data.isObject())
        return std::nullopt;
    std::array<bool, 11> flags{};
    for (size_t i = 0; i < flags.size(); ++i) {
        const QJsonValue v = data.toObject().value(QLatin1String(kRangeGroups[i]));
        flags[i] = !v.isUndefined() && !v.isNull();
    }
    return flags;
}

QJsonObject DeviceInfo::batchResetData(const std::array<bool, 11>& offered)
{
    QJsonObject data;
    const std::pair<RangeGroup, bool> groups[] = {{Channel, true}, {Record, true}, {EventGroup, true},
                                                  {Ai, true},      {Network, true}, {ExceptNetwork, false},
                                                  {Device, true},  {System, true}, {Alarm, true}};
    for (const auto& [group, value] : groups)
        if (offered[group])
            data.insert(QLatin1String(kRangeGroups[group]), value);
    // "storage" carries the same choice as "device", which wins when both are offered.
    if (offered[Storage] && !offered[Device])
        data.insert(QStringLiteral("storage"), true);
    return data;
}

void DeviceInfo::startAutoUpgrade(void* arg)
{
    if (auto* record = static_cast<DeviceInfo*>(arg))
        record->runOnGui([](DeviceInfo& d) { d.startFirmwareUpgrade(true); });
}

void DeviceInfo::startAutoUpgradeRecovery(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    if (record->autoStopped) {
        record->finishOperation(record->status.load(), true);  // stopped: no reset goes out
        return;
    }
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    if (settings->currentProtocol != 0) {
        // Device SDK: parameter 521, every flag of the nine groups set.
        uint8_t body[24] = {};
        putLe32(body, sizeof(body));
        std::memset(body + 4, 1, 9);
        JTNetSetParamParam request{};
        request.param_type = 521;
        request.param = body;
        const bool ok = sdkAccepted(DeviceRoads::current().setParam(record->currentConnection(), &request));
        record->finishOperation(ok ? kStatusResetDone : kStatusResetFailed, true);
        return;
    }
    WebApiSession session(record->webApiTarget());
    // Only the groups this device offers now are reset: without a range answer nothing is sent.
    const WebReply range = session.post("/API/Maintenance/Reset/Range");
    const auto offered = parseResetRange(range.body);
    if (!offered) {
        record->finishOperation(kStatusResetFailed, true);
        return;
    }
    record->runOnGui([flags = *offered](DeviceInfo& d) { d.resetRangeFlags = flags; });
    WebReply keyReply;
    const auto keys = session.fetchKeys(false, &keyReply);
    const auto proof = keys ? webapi::pbkdf2Proof(DevicePassword::loginBytes(record->password), keys->salt, keys->iterations)
                            : std::nullopt;
    if (!proof) {
        record->finishOperation(kStatusKeyFailed, true);
        return;
    }
    if (record->autoStopped) {
        record->finishOperation(record->status.load(), true);
        return;
    }
    record->setOperationStatus(kStatusResetGoingOut);
    record->refreshPages(false);
    QJsonObject data = batchResetData(*offered);
    data.insert(QStringLiteral("base_secondary_authentication"), WebApiSession::proofObject(*proof, keys->saltSeq));
    const WebReply reset = session.post("/API/Maintenance/Reset/Set", WebApiSession::envelope(data));
    // A device may answer 200 and still refuse: its "result" decides.
    record->finishOperation(reset.ok && reset.resultSuccess() ? kStatusResetDone : kStatusResetFailed, true);
}

QByteArray DeviceInfo::batchActivateRequest(const QByteArray& devId, const QByteArray& devKey,
                                            const QByteArray& password, const batch::BatchTimings& t)
{
    QJsonObject device;
    device.insert(QStringLiteral("id"), QString::fromLatin1(devId));
    device.insert(QStringLiteral("key"), QString::fromLatin1(devKey));
    device.insert(QStringLiteral("password"), QString::fromUtf8(password));
    device.insert(QStringLiteral("is sync pwd"), false);
    device.insert(QStringLiteral("conn ipc pwd"), QString());
    QJsonObject devices;
    devices.insert(QStringLiteral("device"), QJsonArray{device});
    const QByteArray list = QJsonDocument(devices).toJson(QJsonDocument::Indented);
    QJsonObject request;
    request.insert(QStringLiteral("delay"), t.searchDelayMs);
    request.insert(QStringLiteral("timeout"), t.searchTimeoutMs);
    request.insert(QStringLiteral("data"), QString::fromUtf8(list));
    return QJsonDocument(request).toJson(QJsonDocument::Indented);
}

void DeviceInfo::startAutoUpgradeInit(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const QByteArray devId = fixedText(record->searchRsp.devIdB64).toLatin1();
    const QByteArray devKey = fixedText(record->searchRsp.devEncB64).toLatin1();
    if (settings->currentProtocol == 0 && (devId.isEmpty() || devKey.isEmpty())) {
        record->setOperationStatus(kStatusNoIdentity);
        postActivation(record, 11001);
        return;
    }
    // Nothing to send (no first password, one the device cannot keep, not the multicast road, or
    // stopped): the run ends here. The first password goes out in the bytes the login sends.
    const std::optional<QByteArray> password = DevicePassword::newBytes(settings->alternatePassword);
    if (settings->currentProtocol != 0 || !password || password->isEmpty() || record->autoStopped) {
        postActivation(record, batch::kActivationNotStarted);
        return;
    }
    const QByteArray request = batchActivateRequest(devId, devKey, *password, batch::timings());
    const DeviceRoads& roads = DeviceRoads::current();
    void* handle = nullptr;
    {
        // Held across the start: an early result waits until the handle is stored.
        std::lock_guard<std::mutex> lock(record->sessionLock);
        handle = roads.startMultiActivate
                     ? roads.startMultiActivate(request.constData(), &DeviceInfo::autoMultiActivateCallbackFunc, record)
                     : nullptr;
        record->autoActivateHandle = handle;
    }
    if (!handle) {
        postActivation(record, batch::kActivationNotStarted);
        return;
    }
    record->setOperationStatus(kStatusActivating);
    record->refreshPages(false);
}

void DeviceInfo::stopAutoUpgrade()
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        handle = upgradeHandle;
        upgradeHandle = nullptr;
    }
    if (handle && DeviceRoads::current().stopRemoteUpgrade)
        DeviceRoads::current().stopRemoteUpgrade(&handle);
    if (uploadThread)
        uploadThread->quitThread();  // its end signal deletes it; the late 390 finds the step left
}

void DeviceInfo::cancelAutoUpgrade()
{
    autoStopped = true;
    BatchRefindSearch::instance().leave(this);
    const int op = operationCode.load();
    if (op == batch::kOpRefind) {
        // Waiting for the device to come back: nothing of it is running but the wait.
        if (autoUpgradeSearchTimer)
            autoUpgradeSearchTimer->stop();
        if (!autoRunEnded) {
            autoRunEnded = true;
            refreshPage(autoUpgradePage, true);
        }
        return;
    }
    if (op == batch::kOpUpgrade && !uploadThread) {
        // A private-road upload the Stop cut (its handle taken) was running too. A web-road one,
        // cut by the Stop as well, ends with its thread's result (checkAutoUpgradeResult).
        bool running = std::exchange(transferCutByStop_, false);
        {
            std::lock_guard<std::mutex> lock(sessionLock);
            running = running || upgradeHandle != nullptr;
        }
        const int code = std::exchange(imageOutAtStop_, false) ? upgrade_code::kStoppedWithImage : 390;
        if (running)
            postToRecord(this, new QUpgradeEvent(DeviceEventType::AutoUpgrade, code));
    }
    // Any other step ends at its next result, which the stopped flag turns into the end.
}

void DeviceInfo::checkAutoUpgradeSearchTimeout()
{
    if (autoUpgradeSearchTimer)
        autoUpgradeSearchTimer->stop();
    // Handled at once: the record is never seen idle between the wait and its first round.
    QUpgradeEvent event(DeviceEventType::AutoUpgradeSearch, batch::kWaitOver);
    QCoreApplication::sendEvent(this, &event);
}
