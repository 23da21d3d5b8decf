// The production table of transport entry points.
#include "DeviceRoads.h"

#include "EventLoop.h"

#include <atomic>

#include "MultiSearch.h"

namespace {

// Roads whose library is not part of this build: every start fails, every stop is a no-op.
void* noConnection(const JTNetConnectionParam*) { return nullptr; }
void noStop(void** handle)
{
    // The caller's handle is cleared although nothing was started, so it reads as stopped
    // afterwards.
    if (handle)
        *handle = nullptr;
}
int noFacadeQuery(void**, JTNetQueryParamParamEx*) { return 0; }
int noFacadeSet(void**, JTNetSetParamParam*) { return 0; }
void* noDevice() { return nullptr; }
int noLogin(const WebLoginRequest*) { return -1; }
int noDeviceType(void*) { return -1; }
int noDeviceCall(void*) { return -4; }
bool noWebPost(const WebPostRequest*) { return false; }

void* startSearch(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_search(r, cb, u); }
void* startActivate(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_activate(r, cb, u); }
void* startUpdate(const char* r, MultiResultFn cb, void* u) { return jt_start_multi_update(r, cb, u); }
int stopSearch(void* h) { return jt_stop_multi_search(h); }
int stopActivate(void* h) { return jt_stop_multi_activate(h); }
int stopUpdate(void* h) { return jt_stop_multi_update(h); }

// Without an event loop the result is false and the function never runs, so the caller still owns
// arg and has to free it, as ConfigTask::queue does.
bool addPoolWork(WorkFn fn, void* arg, bool priority)
{
    EventLoop* loop = EventLoop::getLoop();
    return loop && loop->addWork(fn, arg, priority);
}

// The entries are matched to the members of DeviceRoads by position alone. Neighbours such as
// startSearch and startActivate have the same signature, so swapping them would still compile and
// send calls down the wrong road.
const DeviceRoads kDefaults = {
    &JTNetConnectionStartEx,
    &JTNetConnectionStop,
    &JTNetSetNewDevInfoEx,
    &JTNetSetParam,
    &JTNetSetParamEx,
    &JTNetQueryParamEx,
    &JTNetPTZControl,
    &JTNetSearchDev,
    &noConnection,
    &noStop,
    &noFacadeQuery,
    &noFacadeSet,
    &noDevice,
    &noLogin,
    &noDeviceType,
    &noDeviceCall,
    &noDeviceCall,
    &noWebPost,
    &startSearch,
    &stopSearch,
    &startActivate,
    &stopActivate,
    &startUpdate,
    &stopUpdate,
    &addPoolWork,
};

// Holds the installed table by value, so the table given to install need not outlive the call.
DeviceRoads g_installed = kDefaults;
std::atomic<const DeviceRoads*> g_current{&kDefaults};

}  // namespace

const DeviceRoads& DeviceRoads::current()
{
    // The acquire load pairs with the release store in install: a reader that sees the new pointer
    // also sees the entries written before it.
    return *g_current.load(std::memory_order_acquire);
}

const DeviceRoads& DeviceRoads::defaults()
{
    return kDefaults;
}

DeviceRoads DeviceRoads::install(const DeviceRoads& roads)
{
    // Has to be a copy: after an earlier install, current() refers to g_installed itself, which
    // the next line overwrites. Passing the returned table to install again restores the former
    // roads.
    const DeviceRoads previous = current();
    g_installed = roads;
    g_current.store(&g_installed, std::memory_order_release);
    return previous;
}
