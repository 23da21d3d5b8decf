// The production table of transport entry points.
#include "DeviceRoads.h"

#include "EventLoop.h"
#include "WebApiSession.h"
#include "httpCurl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "JTOnvif.h"
#include "MultiSearch.h"
#include "jt_sdk_wrapper.h"

namespace {

// The web road: the JSON device API with the part of its login record that the tool fills.
int webLogin(const WebLoginRequest* request)
{
    if (!request)
        return -4;
    device_login_param p{};
    p.device = request->device;
    p.login_json = request->loginJson;
    p.status_callback = request->statusCallback;
    p.alarm_callback = request->alarmCallback;
    p.user = request->user;
    return jt_device_login_ex(&p);
}
// One request of the web-API client, off the GUI thread.
bool webPost(const WebPostRequest* request, WebPostReply* reply)
{
    if (reply)
        *reply = {};
    if (!request || !request->urlAndBody || onGuiThread())
        return false;
    httpCurl client;
    client.set_cookie(request->cookie ? request->cookie : "");
    client.set_token(request->csrfToken ? request->csrfToken : "");
    client.set_isHttps(request->https);
    client.set_dstIp(request->host ? request->host : "");
    const bool ok = client.build_curl_header(request->urlAndBody);
    if (reply) {
        reply->status = client.get_code();
        reply->body = client.get_onceResponse();
    }
    return ok;
}

void* startSearch(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_search(r, cb, u); }
void* startActivate(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_activate(r, cb, u); }
void* startUpdate(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_update(r, cb, u); }
int stopSearch(void* h) { return jt_stop_multi_search(h); }
int stopActivate(void* h) { return jt_stop_multi_activate(h); }
int stopUpdate(void* h) { return jt_stop_multi_update(h); }

bool addPoolWork(WorkFn fn, void* arg, bool priority)
{
    EventLoop* loop = EventLoop::getLoop();
    // A stopped pool refuses the item: the caller must know, to run its fallback.
    return loop && loop->tryAddWork(fn, arg, priority);
}

const DeviceRoads kDefaults = {
    &JTNetConnectionStartEx,
    &JTNetConnectionStop,
    &JTNetSetNewDevInfoEx,
    &JTNetSetParam,
    &JTNetSetParamEx,
    &JTNetQueryParamEx,
    &JTNetPTZControl,
    &JTNetSearchDev,
    &JTOnvifConnectionStart,
    &JTOnvifConnectionStop,
    &JTOnvifQueryParamEx,
    &RURarizIetParam,
    &jt_create_device,
    &webLogin,
    &jt_get_device_type,
    &jt_device_logout,
    &jt_destroy_device,
    &webPost,
    &startSearch,
    &stopSearch,
    &startActivate,
    &stopActivate,
    &startUpdate,
    &stopUpdate,
    &addPoolWork,
    &JTNetGetDevInfo,
    &JTNetStartRemoteUpgrade,
    &JTNetStopRemoteUpgrade,
    &JTNetReqControl,
    &JTNetQueryParam,
    &JTNetExportBackupNew,
    &JTNetRemoteParamImportNew,
    &JTOnvifQueryParam,
    &JTNetConnectionHalt,
    &JTOnvifConnectionHalt,
    &jt_device_halt,
    &JTNetCutRemoteUpgrade,
};

std::atomic<const DeviceRoads*> g_current{&kDefaults};

// Every table ever installed stays where it is: a thread that read the old pointer may still be
// calling through it. Equal tables are stored once, so repeated installs do not grow the store.
std::mutex g_installLock;
std::deque<DeviceRoads>& installedTables()
{
    static auto* tables = new std::deque<DeviceRoads>;
    return *tables;
}

}  // namespace

const DeviceRoads& DeviceRoads::current()
{
    return *g_current.load(std::memory_order_acquire);
}

const DeviceRoads& DeviceRoads::defaults()
{
    return kDefaults;
}

DeviceRoads DeviceRoads::install(const DeviceRoads& roads)
{
    std::lock_guard<std::mutex> lock(g_installLock);
    const DeviceRoads previous = current();
    // A table of function pointers only: equal bytes are an equal table.
    if (std::memcmp(&roads, &kDefaults, sizeof roads) == 0) {
        g_current.store(&kDefaults, std::memory_order_release);
        return previous;
    }
    std::deque<DeviceRoads>& tables = installedTables();
    auto same = std::find_if(tables.begin(), tables.end(), [&roads](const DeviceRoads& t) {
        return std::memcmp(&t, &roads, sizeof roads) == 0;
    });
    if (same == tables.end()) {
        tables.push_back(roads);
        same = std::prev(tables.end());
    }
    g_current.store(&*same, std::memory_order_release);
    return previous;
}
