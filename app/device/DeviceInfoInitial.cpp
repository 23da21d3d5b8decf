// DeviceInfo: initialise (activate) a device with one multicast activation request; its result
// comes back as event 1022 (DeviceInfoMulticast.cpp, the dispatcher).
//
// Departures, each a mend: an activation that cannot start, or a run without a first password,
// reports the device's end (status 28) instead of leaving its row busy; the first password (and
// the cameras' password) go out in the bytes every login sends (DevicePassword), and one with a
// character the device cannot keep fails the start instead of becoming "?".
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "DevicePassword.h"
#include "QMultiEvent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int kDeviceInfoInitialNoIdentity = 58;
constexpr int kNotStarted = 28;
constexpr int kStarted = 30;

}  // namespace

QByteArray initialActivationRequest(const DeviceInfo& d, bool full, const QByteArray& password)
{
    QJsonObject device{{QStringLiteral("id"), fixedText(d.searchRsp.devIdB64)},
                       {QStringLiteral("key"), fixedText(d.searchRsp.devEncB64)},
                       {QStringLiteral("password"), QString::fromUtf8(password)}};
    if (full) {
        device.insert(QStringLiteral("is sync pwd"), d.syncIpcPassword);
        device.insert(QStringLiteral("conn ipc pwd"), QString::fromUtf8(d.connIpcPassword));
    }
    const QJsonObject list{{QStringLiteral("device"), QJsonArray{device}}};
    const QJsonObject request{{QStringLiteral("delay"), 200},
                              {QStringLiteral("timeout"), 3000},
                              {QStringLiteral("data"), QString::fromUtf8(QJsonDocument(list).toJson())}};
    return QJsonDocument(request).toJson();
}

void DeviceInfo::startInitialDevice(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    // Stopped while it was queued: no activation goes out.
    if (!d || d->endIfStopped())
        return;
    const bool full = useWebRoad();
    if (full && (fixedText(d->searchRsp.devIdB64).isEmpty() || fixedText(d->searchRsp.devEncB64).isEmpty())) {
        d->setOperationStatus(kDeviceInfoInitialNoIdentity);
        postToRecord(d, new QMultiEvent(DeviceEventType::MultiActivate, 11001));
        return;
    }
    const std::optional<QByteArray> password = DevicePassword::newBytes(d->activatePassword);
    if (!password || password->isEmpty() || !d->ipcPasswordKept) {
        d->setOperationStatus(kNotStarted);
        d->loginActive = false;
        d->refreshPages(true);
        return;
    }
    const QByteArray request = initialActivationRequest(*d, full, *password);
    const DeviceRoads& roads = DeviceRoads::current();
    void* handle = nullptr;
    {
        // Held across the start: a result that comes before the handle is stored waits for it.
        std::lock_guard<std::mutex> lock(d->sessionLock);
        if (roads.startMultiActivate)
            handle = roads.startMultiActivate(request.constData(), &DeviceInfo::multiActivateCallbackFunc, d);
        d->multiActivateHandle = handle;
    }
    d->setOperationStatus(handle ? kStarted : kNotStarted);
    if (!handle)
        d->loginActive = false;
    d->refreshPages(!handle);
}
