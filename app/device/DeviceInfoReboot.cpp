// DeviceInfo: reboot, over the device SDK's remote command 303 or the web API's secured
// DeviceReboot/Set. The reboot page (operation 21) and the restore page's reboot button
// (operation 22) share the steps; the status files under the page of the operation code.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "KeyedRequest.h"

namespace {

constexpr uint16_t kRebootCommand = 303;
constexpr int kKeyFailed = 32;
constexpr int kAccepted = 33;
constexpr int kRefused = 31;

// The remote command's answer carries nothing the tool needs: the outcome is the send's.
void WZRemoteRebootCallbackFun(unsigned short, void*, unsigned int, void*) {}

int rebootOverSdk(DeviceInfo& d)
{
    const DeviceRoads& roads = DeviceRoads::current();
    void* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.sessionLock);
        conn = d.connection;
    }
    if (!conn || !roads.remoteTest)
        return kRefused;
    JTNetRemoteTestParam param{};
    param.test_type = kRebootCommand;
    param.user = &d;
    param.callback = reinterpret_cast<void*>(&WZRemoteRebootCallbackFun);
    return roads.remoteTest(conn, &param) ? kAccepted : kRefused;
}

int rebootOverWeb(DeviceInfo& d)
{
    WebApiSession session(d.webApiTarget());
    const auto data = keyedData(session, webapi::latin1Password(d.password));
    if (!data)
        return kKeyFailed;
    const WebReply reply = session.post("/API/Maintenance/DeviceReboot/Set", WebApiSession::envelope(*data));
    // The reply's "result" decides, whatever the HTTP status.
    return reply.json().value(QStringLiteral("result")).toString() == QLatin1String("success") ? kAccepted : kRefused;
}

}  // namespace

// Every outcome sets the status, refreshes the rows and logs out (a failure included).
void DeviceInfo::startRebootDevice(void* arg)
{
    if (auto* d = static_cast<DeviceInfo*>(arg))
        d->finishOperation(useWebRoad() ? rebootOverWeb(*d) : rebootOverSdk(*d), true);
}

void DeviceInfo::startInerRebootDevice(void* arg)
{
    startRebootDevice(arg);
}
