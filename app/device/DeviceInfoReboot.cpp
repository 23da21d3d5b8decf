// DeviceInfo: reboot, over the device SDK's remote command 303 or the web API's secured
// DeviceReboot/Set. The reboot page (operation 21) and the restore page's reboot button
// (operation 22) share the steps; the status files under the page of the operation code.
//
// Departure (mend): over the device SDK the reboot counts as accepted only when the device has
// answered the command, not when the command was merely queued.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "KeyedRequest.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

constexpr uint16_t kRebootCommand = 303;
constexpr int kKeyFailed = 32;
constexpr int kAccepted = 33;
constexpr int kRefused = 31;

// The device's answer to the command, waited for before the logout: a logout right after the
// send could close the connection before the command left, and the reboot would be reported
// accepted although the device never saw it.
struct RebootWait {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
};

// The waits still open; an answer for one already given up finds it gone and does nothing.
std::mutex g_waitsLock;
std::set<RebootWait*> g_waits;

void WZRemoteRebootCallbackFun(unsigned int, const void*, unsigned int, void* user)
{
    std::lock_guard<std::mutex> lock(g_waitsLock);
    auto* w = static_cast<RebootWait*>(user);
    if (!g_waits.count(w))
        return;
    std::lock_guard<std::mutex> inner(w->mu);
    w->answered = true;
    w->cv.notify_all();
}

constexpr auto kAnswerWait = std::chrono::seconds(10);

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
    RebootWait wait;
    {
        std::lock_guard<std::mutex> lock(g_waitsLock);
        g_waits.insert(&wait);
    }
    JTNetRemoteTestParam param{};
    param.test_type = kRebootCommand;
    param.user = &wait;
    param.callback = reinterpret_cast<void*>(&WZRemoteRebootCallbackFun);
    bool answered = false;
    if (roads.remoteTest(conn, &param)) {
        std::unique_lock<std::mutex> lock(wait.mu);
        answered = wait.cv.wait_for(lock, kAnswerWait, [&] { return wait.answered; });
    }
    {
        std::lock_guard<std::mutex> lock(g_waitsLock);
        g_waits.erase(&wait);
    }
    return answered ? kAccepted : kRefused;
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
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    const int result = useWebRoad() ? rebootOverWeb(*d) : rebootOverSdk(*d);
    // A device that accepted goes away at once: the loss of its connection, reported before the
    // logout below has run, belongs to no session and must not overwrite the result.
    if (result == kAccepted)
        d->beginSession(false);
    d->finishOperation(result, true);
}

void DeviceInfo::startInerRebootDevice(void* arg)
{
    startRebootDevice(arg);
}
