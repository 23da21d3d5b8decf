// DeviceInfo: reboot, over the device SDK's remote command 303 or the web API's secured
// DeviceReboot/Set. The reboot page (operation 21) and the restore page's reboot button
// (operation 22) share the steps; the status files under the page of the operation code.
//
// Departure (mend): over the device SDK the reboot counts as accepted only when the device has
// answered the command with success, not when the command was merely queued or refused.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "DeviceInfoUtil.h"
#include "KeyedRequest.h"
#include "RebootCommand.h"

#include <mutex>

namespace {

constexpr int kDeviceInfoRebootKeyFailed = 32;
constexpr int kDeviceInfoRebootAccepted = 33;
constexpr int kDeviceInfoRebootRefused = 31;

int rebootOverSdk(DeviceInfo& d)
{
    void* conn = d.currentConnection();
    // Waited for before the logout: a logout right after the send could close the connection
    // before the command left, and the reboot would be reported accepted although the device
    // never saw it.
    return RebootCommand::send(DeviceRoads::current(), conn) == RebootCommand::Outcome::Accepted ? kDeviceInfoRebootAccepted
                                                                                               : kDeviceInfoRebootRefused;
}

int rebootOverWeb(DeviceInfo& d)
{
    WebApiSession session(d.webApiTarget());
    const auto data = keyedData(session, DevicePassword::loginBytes(d.password));
    if (!data)
        return kDeviceInfoRebootKeyFailed;
    const WebReply reply = session.post("/API/Maintenance/DeviceReboot/Set", WebApiSession::envelope(*data));
    // The reply's "result" decides, whatever the HTTP status.
    return reply.json().value(QStringLiteral("result")).toString() == QLatin1String("success") ? kDeviceInfoRebootAccepted : kDeviceInfoRebootRefused;
}

}  // namespace

// Every outcome sets the status, refreshes the rows and logs out (a failure included).
void DeviceInfo::startRebootDevice(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    const int result = useWebRoad() ? rebootOverWeb(*d) : rebootOverSdk(*d);
    // A device that accepted goes away at once: the loss of its connection, reported before the
    // logout below has run, belongs to no session and must not overwrite the result.
    if (result == kDeviceInfoRebootAccepted)
        d->beginSession(false);
    d->finishOperation(result, true);
}

void DeviceInfo::startInerRebootDevice(void* arg)
{
    startRebootDevice(arg);
}
