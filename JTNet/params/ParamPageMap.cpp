/*
 * Routes a flat JSON request to the page object that answers it and turns the result into a return
 * code. Both entry points go through with_page, which finds the device, parses the request, looks
 * up the page by its message number and runs the operation under the lock of that device's page
 * slot. The type number then picks the page method. The page objects are shared by the devices,
 * while what a query keeps for a later save lives in the slot's state.
 */
#include "ParamPageMap.h"

#include "CWZDevice.h"
#include "json_io.h"
#include "AlarmEncode.h"
#include "AlarmIO.h"
#include "AlarmMotion.h"
#include "AlarmNewIO.h"
#include "AlarmPIR.h"
#include "BootWizard.h"
#include "CSysInfBase.h"
#include "ChLive.h"
#include "Defaultparam.h"
#include "Devlog.h"
#include "DropBoxParam.h"
#include "FloodLight.h"
#include "IPCSet.h"
#include "JsonPage.h"
#include "KeyIDBoardID.h"
#include "LiveChannelSet.h"
#include "LiveParam.h"
#include "MainEncode.h"
#include "MobileEncode.h"
#include "NetBase.h"
#include "NetEmail.h"
#include "NewNetEmail.h"
#include "RecConfig.h"
#include "RecInfo.h"
#include "RecPlan.h"
#include "RecPlanIPC.h"
#include "SubEncode.h"
#include "SysInfHdd.h"
#include "SysParamDst.h"
#include "SysParamUSer.h"
#include "VeltoCloSto.h"
#include "VideoSet.h"
#include "WZPush.h"
#include "WZPushSubscription.h"

#include <cstring>
#include <mutex>

namespace jtparam {

namespace {

// Guards the pointer g_map only; a caller works on its own shared_ptr copy after the lock is
// released.
std::mutex g_map_mutex;
std::shared_ptr<const page_map> g_map;

std::shared_ptr<const page_map> build()
{
    auto m = std::make_shared<page_map>();
    auto put = [&m](std::unique_ptr<CParamBase> p) {
        // The id is read before the pointer is moved away. emplace keeps the first page of an id,
        // so a second page with the same id would be dropped without notice.
        const int id = static_cast<int>(p->page());
        m->emplace(id, std::move(p));
    };
    put(std::make_unique<AlarmMotion>());
    put(std::make_unique<AlarmIO>());
    put(std::make_unique<RecConfig>());
    put(std::make_unique<RecPlan>());
    put(std::make_unique<MainEncode>());
    put(std::make_unique<SubEncode>());
    put(std::make_unique<MobileEncode>());
    put(std::make_unique<ChLive>());
    put(std::make_unique<LiveParam>());
    put(std::make_unique<AlarmPIR>());
    put(std::make_unique<AlarmNewIO>());
    put(std::make_unique<AlarmEncode>());
    put(std::make_unique<FloodLight>());
    put(std::make_unique<NetBase>());
    put(std::make_unique<KeyIDBoardID>());
    put(std::make_unique<SysParamUSer>());
    put(std::make_unique<NetEmail>());
    put(std::make_unique<NewNetEmail>());
    put(std::make_unique<Defaultparam>());
    put(std::make_unique<Devlog>());
    put(std::make_unique<SysInfHdd>());
    put(std::make_unique<RecInfo>());
    put(std::make_unique<VeltoCloSto>());
    put(std::make_unique<SysParamDst>());
    put(std::make_unique<BootWizard>());
    put(std::make_unique<WZPushSubscription>());
    put(std::make_unique<RecPlanIPC>());
    put(std::make_unique<CSysInfBase>());
    put(std::make_unique<DropBoxParam>());
    put(std::make_unique<WZPush>());
    put(std::make_unique<LiveChannelSet>());
    put(std::make_unique<VideoSet>());
    put(std::make_unique<JsonPage>());
    put(std::make_unique<IPCSet>());
    return m;
}

struct parsed_request {
    int message = 0;
    int type = 0;
    std::string data;
};

// -3 for text that is not a JSON object or members of the wrong type.
int parse_request(const char* json, parsed_request& out, bool with_data)
{
    if (!json)
        return -3;
    const auto v = jtapi::parse_json(json);
    if (!v || !v->isObject())
        return -3;
    int64_t message = 0, type = 0;
    if (!read_int((*v)["message"], message) || !read_int((*v)["type"], type))
        return -3;
    // Checked before the narrowing casts: 4294967815 could otherwise be cut to 519 and reach
    // another page.
    if (message < INT32_MIN || message > INT32_MAX || type < INT32_MIN || type > INT32_MAX)
        return -3;
    out.message = static_cast<int>(message);
    out.type = static_cast<int>(type);
    if (with_data) {
        const Json::Value& d = (*v)["data"];
        // A missing or null data member leaves the text empty; any other non-string is refused.
        if (d.isString())
            out.data = d.asString();
        else if (!d.isNull())
            return -3;
    }
    return 0;
}

template <typename F>
auto with_page(void* handle, const char* json, bool with_data, F&& op) -> int
{
    // The checks run in a fixed order: an unknown handle gives -4 even when the JSON is bad, bad
    // JSON gives -3, and only a readable request can give -11 for an unknown page.
    auto map = ParamPageMap::get();
    auto device = CWZDevice::get_device(handle);
    if (!device)
        return -4;
    parsed_request req;
    if (const int e = parse_request(json, req, with_data))
        return e;
    const auto it = map->find(req.message);
    if (it == map->end())
        return -11;
    // One call per device and page at a time; other devices and pages run in parallel.
    auto slot = device->param_pages().get(req.message);
    std::lock_guard<std::mutex> lock(slot->mu);
    // The state belongs to the slot, so a save can work from what an earlier query call left
    // there.
    param_call call(device, slot->state);
    return op(*it->second, call, req);
}

}  // namespace

std::shared_ptr<const page_map> ParamPageMap::get()
{
    std::lock_guard<std::mutex> lock(g_map_mutex);
    if (!g_map)
        g_map = build();
    return g_map;
}

void ParamPageMap::release()
{
    // Declared outside the locked block: if this is the last holder, the pages are destroyed after
    // the mutex is released.
    std::shared_ptr<const page_map> old;
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        old.swap(g_map);
    }
}

bool ParamPageMap::built()
{
    std::lock_guard<std::mutex> lock(g_map_mutex);
    return g_map != nullptr;
}

int query_param(void* device_handle, const char* json, char* out, int out_size)
{
    return with_page(device_handle, json, true, [&](CParamBase& page, param_call& call, const parsed_request& req) {
        // A type that matches no branch, such as 600, keeps kErr and ends as -1.
        std::string answer = kErr;
        const int t = req.type;
        if (t == 900)
            answer = page.QueryAll(call, req.data);
        else if (t == 1000)
            answer = page.QueryAll(call, false);
        else if (t == 1100)
            answer = page.QueryAll2(call);
        else if (t == 1200)
            answer = page.QueryAll(call, true);
        else if (t == 1300)
            answer = page.GetAll(call);
        else if (t >= 300 && t <= 554)
            answer = page.QueryOne2(call, t);
        else if (t >= 0 && t <= 254)
            answer = page.QueryOne(call, t);
        if (answer == kErr)
            return -1;
        if (answer == kNoRight)
            return -18;
        // The size must be below out_size to leave room for the closing zero: 99 characters fit a
        // buffer of 100, 100 give -6. The page has already run the query by then.
        if (answer.empty() || out_size <= 0 || !out || answer.size() >= static_cast<size_t>(out_size))
            return -6;
        std::memcpy(out, answer.c_str(), answer.size() + 1);
        return 0;
    });
}

int set_param(void* device_handle, const char* json, const char* data)
{
    return with_page(device_handle, json, false, [&](CParamBase& page, param_call& call, const parsed_request& req) {
        const std::string text = data ? data : "";
        const int t = req.type;
        int r = kSaveFailed;
        if (t == 800)
            r = page.ModifyPassword(call, text);
        else if (t == 801)
            r = page.ModifyUserAndPassword(call, text);
        else if (t == 2000)
            r = page.SaveAll(call, text);
        else if (t >= 0 && t <= 254)
            r = page.SaveOne(call, t, text);
        else
            return -1;
        // Only kSaved and kSaveRefused have codes of their own; the other save results come back
        // as -1.
        return r == kSaved ? 0 : r == kSaveRefused ? -18 : -1;
    });
}

}  // namespace jtparam
