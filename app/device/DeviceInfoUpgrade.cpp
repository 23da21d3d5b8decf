// DeviceInfo: the single firmware upgrade, over the device SDK's private protocol or over the web
// API (key step, upgrade token, upload thread). Every outcome is a 1001 event to the record.
//
// Departures from the description, each for safety: the web road's key and token requests run
// on the worker pool, not the GUI thread; the firmware is opened read-only and read once for the
// head and the upload (shared between the devices of a run); a start that gives no handle, and a
// start that cannot be made, end as a failed upgrade (390) rather than leaving the row busy.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "DeviceInfoUtil.h"
#include "FirmwareImage.h"
#include "QUpgradeEvent.h"
#include "UpgradeCodes.h"
#include "WebApiSession.h"
#include "httpRequest.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <utility>

namespace {

constexpr int kDeviceInfoUpgradeFailed = 390;
constexpr int kReadFileFail = 392;
constexpr int kInvalidFile = 393;
constexpr int kFlashInProgress = 764;
constexpr int kChannelProgress = 402;
constexpr size_t kDeviceInfoUpgradeLoginRspSize = 1232;
constexpr size_t kCapabilityWord = 556;
constexpr size_t kDeviceInfoUpgradeHeadSize = 1024;
constexpr int kSpeedFactor = 16;

void post(DeviceInfo* record, int code, bool batchRun = false)
{
    DeviceInfo::postToRecord(record,
                             new QUpgradeEvent(batchRun ? DeviceEventType::AutoUpgrade : DeviceEventType::Upgrade, code));
}

}  // namespace

int DeviceInfo::upgradeVariant(const uint8_t* loginResponse, size_t size)
{
    if (!loginResponse || size < kCapabilityWord + 4)
        return 3;
    const uint32_t word = uint32_t(loginResponse[kCapabilityWord]) | uint32_t(loginResponse[kCapabilityWord + 1]) << 8 |
                          uint32_t(loginResponse[kCapabilityWord + 2]) << 16 |
                          uint32_t(loginResponse[kCapabilityWord + 3]) << 24;
    return (word & (1u << 8)) ? 7 : 3;
}

std::string DeviceInfo::upgradeTokenBody(const std::string& cipher, int seq, const QString& fileName,
                                         const QByteArray& image)
{
    QJsonArray head;
    for (size_t i = 0; i < kDeviceInfoUpgradeHeadSize; ++i)
        head.append(i < static_cast<size_t>(image.size()) ? static_cast<int>(static_cast<uint8_t>(image[int(i)])) : 0);
    QJsonObject data;
    data.insert(QStringLiteral("base_secondary_authentication"), WebApiSession::proofObject(cipher, seq));
    data.insert(QStringLiteral("file_name"), fileName);
    data.insert(QStringLiteral("file_size"), static_cast<double>(image.size()));
    data.insert(QStringLiteral("upgrade_head"), head);
    return WebApiSession::envelope(data);
}

void DeviceInfo::startUpgradeDevice()
{
    startFirmwareUpgrade(false);
}

void DeviceInfo::startFirmwareUpgrade(bool batchRun)
{
    upgradePercent = 0;
    upgradeEnded_ = false;
    const DeviceRoads& roads = DeviceRoads::current();
    if (!useWebRoad()) {
        void* conn = currentConnection();
        if (!conn || !roads.startRemoteUpgrade) {
            post(this, kDeviceInfoUpgradeFailed, batchRun);
            return;
        }
        uint8_t rsp[kDeviceInfoUpgradeLoginRspSize] = {};
        const bool haveRsp = roads.getDevInfo && roads.getDevInfo(conn, rsp, sizeof rsp) == 0;
        const QByteArray path = upgradeFilePath.toUtf8();
        JTNetRemoteUpgradeParam param{};
        param.file_path = path.constData();
        param.callback = batchRun ? &DeviceInfo::autoUpgradeCallbackFunc : &DeviceInfo::upgradeCallback;
        param.user = this;
        param.variant = haveRsp ? upgradeVariant(rsp, sizeof rsp) : 3;
        void* handle = nullptr;
        {
            // Held across the start: an early report waits until the handle is stored.
            std::lock_guard<std::mutex> lock(sessionLock);
            // A Stop given since the connection was read: nothing is sent.
            handle = operationStop_.stopped() ? nullptr : roads.startRemoteUpgrade(conn, &param);
            upgradeHandle = handle;
        }
        if (!handle)
            post(this, kDeviceInfoUpgradeFailed, batchRun);  // the SDK will never report: the row must not stay busy
        return;
    }

    bool loggedIn = false;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        loggedIn = apiDevice != nullptr;
    }
    if (!loggedIn) {
        post(this, kDeviceInfoUpgradeFailed, batchRun);
        return;
    }
    const WebApiTarget target = webApiTarget();
    const QString path = upgradeFilePath;
    const std::string pw = DevicePassword::loginBytes(password);
    // The key and token requests block: they run on the pool, the upload on its own thread.
    const bool queued = queueTask(
        [target, path, pw, batchRun](DeviceInfo* d) {
            const auto image = FirmwareImage::load(path);
            if (!image) {
                post(d, kInvalidFile, batchRun);
                return;
            }
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            WebApiSession session(target);
            // A step the Stop cut short ends as stopped; no upgrade failed.
            const auto failed = [&] {
                if (target.stop.stopped()) {
                    target.stop.markInterrupted();
                    return d->finishBlockingStep(true);
                }
                post(d, kDeviceInfoUpgradeFailed, batchRun);
            };
            WebReply reply;
            const auto keys = session.fetchKeys(false, &reply);
            if (!keys)
                return failed();
            if (slash < 0) {
                post(d, kReadFileFail, batchRun);
                return;
            }
            const auto proof = webapi::pbkdf2Proof(pw, keys->salt, keys->iterations);
            if (!proof || target.stop.stopped())
                return failed();
            const WebReply token = session.post("/API/Maintenance/SystemUpgrade/Token",
                                                upgradeTokenBody(*proof, keys->saltSeq, path.mid(slash + 1), *image));
            if (!token.ok)
                return failed();
            post(d, kFlashInProgress, batchRun);
            const QJsonObject json = token.json();
            const QString upgradeToken =
                json.value(QStringLiteral("data")).toObject().value(QStringLiteral("upgrade_token")).toString();
            if (json.isEmpty() || upgradeToken.isEmpty()) {
                post(d, kDeviceInfoUpgradeFailed, batchRun);
                return;
            }
            const std::string url = session.requestText("/API/Maintenance/SystemUpgrade/Upgrade");
            d->runOnGui([target, url, upgradeToken, path, image, batchRun](DeviceInfo& r) {
                if (target.stop.stopped()) {
                    target.stop.markInterrupted();
                    return r.finishBlockingStep(true);
                }
                if (r.uploadThread) {
                    post(&r, kDeviceInfoUpgradeFailed, batchRun);
                    return;
                }
                auto* upload = new httpRequest(&r);
                r.uploadThread = upload;
                if (batchRun)
                    connect(upload, &httpRequest::taskAutoFinished, &r, &DeviceInfo::checkAutoUpgradeResult);
                else
                    connect(upload, &httpRequest::taskFinished, &r, &DeviceInfo::checkUpgradeResult);
                upload->setAutoUpgrade(batchRun);
                upload->setEventPoster(&DeviceInfo::postToRecord);
                upload->setHttpInfo(target.cookie, target.token, target.ip, target.https, target.port);
                upload->addCurlRequest(url, upgradeToken.toStdString(), path.toStdString(),
                                       static_cast<unsigned long>(image->size()), kSpeedFactor);
                upload->setImage(image);
                upload->start();
            });
        },
        false);
    if (!queued)
        post(this, kDeviceInfoUpgradeFailed, batchRun);
}

void DeviceInfo::stopUpgradeDevice()
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        handle = upgradeHandle;
        upgradeHandle = nullptr;
    }
    if (handle && DeviceRoads::current().stopRemoteUpgrade)
        DeviceRoads::current().stopRemoteUpgrade(&handle);
    upgradePercent = 0;
}

void DeviceInfo::cancelUpgrade()
{
    if (uploadThread) {
        uploadThread->quitThread();  // its result ends the device (checkUpgradeResult)
        return;
    }
    bool privateRun = std::exchange(transferCutByStop_, false);
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        privateRun = privateRun || upgradeHandle != nullptr;
    }
    // The SDK's worker was cut by the Stop and is freed off this thread; a worker still held is
    // stopped by the 390 handling (stopUpgradeDevice). On the web road a key or token step still
    // running finds the run stopped (stopOperationRun) and ends with 390.
    if (privateRun)
        post(this, std::exchange(imageOutAtStop_, false) ? upgrade_code::kStoppedWithImage : kDeviceInfoUpgradeFailed);
}

namespace {

// The SDK transfer's report as an event of the given type: per-channel progress (402) carries the
// record's status and per-cent bytes and its channel.
void postTransferReport(int type, uint32_t code, uintptr_t value, void* user)
{
    if (!user)
        return;
    if (code == kChannelProgress) {
        const auto* rec = reinterpret_cast<const uint8_t*>(value);
        if (!rec)
            return;
        int32_t channel = 0;
        std::memcpy(&channel, rec + 4, sizeof channel);
        DeviceInfo::postToRecord(user, new QUpgradeEvent(type, static_cast<int8_t>(rec[8]), static_cast<int8_t>(rec[9]), channel));
        return;
    }
    DeviceInfo::postToRecord(user, new QUpgradeEvent(type, static_cast<int32_t>(code),
                                                     static_cast<int32_t>(static_cast<uint32_t>(value)), -1));
}

}  // namespace

void DeviceInfo::upgradeCallback(uint32_t code, uintptr_t value, void* user)
{
    postTransferReport(DeviceEventType::Upgrade, code, value, user);
}

void DeviceInfo::autoUpgradeCallbackFunc(uint32_t code, uintptr_t value, void* user)
{
    postTransferReport(DeviceEventType::AutoUpgrade, code, value, user);
}

namespace {

// The end of a web-road upload, its thread taken off the record: 391, 390, or the Stop's cut after
// the whole body had left.
int takeUploadResult(QObject* sender, httpRequest*& uploadThread, bool ok)
{
    auto* upload = qobject_cast<httpRequest*>(sender);
    if (!upload)
        return ok ? 391 : 390;
    if (upload == uploadThread)
        uploadThread = nullptr;
    upload->wait();  // the signal is run's last act
    upload->deleteLater();
    if (ok)
        return 391;
    return upload->failure() == WebFailure::CancelledAfterBody ? upgrade_code::kStoppedWithImage : 390;
}

}  // namespace

void DeviceInfo::checkUpgradeResult(bool ok)
{
    postToRecord(this, new QUpgradeEvent(DeviceEventType::Upgrade, takeUploadResult(sender(), uploadThread, ok)));
}

void DeviceInfo::checkAutoUpgradeResult(bool ok)
{
    // Handled at once: the record is never seen idle between its upload and the result.
    QUpgradeEvent event(DeviceEventType::AutoUpgrade, takeUploadResult(sender(), uploadThread, ok));
    QCoreApplication::sendEvent(this, &event);
}
