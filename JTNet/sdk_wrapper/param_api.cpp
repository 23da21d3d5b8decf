// The parameter entries: page-based query and set, and the JSON parameter exchange passed
// through to the device SDK. No exception leaves an entry.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "JTNet.h"
#include "ParamPageMap.h"

#include <cstring>

namespace {

// Only the fields assigned below are carried over; the memset leaves the rest of the SDK record at
// zero, so a field added to either record has to be mapped here by hand.
JTNetParamJsonParam to_sdk(const async_query_json_param& p)
{
    JTNetParamJsonParam r;
    std::memset(&r, 0, sizeof r);
    r.main_type = p.message;
    r.text = p.json;
    r.text_length = p.json_length;
    r.callback = p.reply_callback;
    r.user = p.user_data;
    r.single_answer = p.flag;
    return r;
}

}  // namespace

uint32_t CWZDevice::start_async_query_json(const void* param)
{
    void* conn = connection();
    if (!conn || !param)
        return 0;
    JTNetParamJsonParam r = to_sdk(*static_cast<const async_query_json_param*>(param));
    return static_cast<uint32_t>(JTNetAsyncStartQueryParamJson(conn, &r));
}

// The set request goes through the same to_sdk as the query, so async_set_json_param has to stay
// usable as an async_query_json_param.
uint32_t CWZDevice::start_async_set_json(const void* param)
{
    void* conn = connection();
    if (!conn || !param)
        return 0;
    JTNetParamJsonParam r = to_sdk(*static_cast<const async_set_json_param*>(param));
    return static_cast<uint32_t>(JTNetAsyncStartSetParamJson(conn, &r));
}

int CWZDevice::stop_async_json(uint32_t task)
{
    void* conn = connection();
    if (!conn)
        return -1;
    // One stop call serves both query and set tasks. Its answer is not looked at, so 0 means that
    // the stop was passed on, not that a task with this number existed.
    JTNetAsyncStopQueryParamJson(conn, static_cast<int>(task));
    return 0;
}

extern "C" {

int jt_query_param(jt_device_handle device, const char* json, char* out, int out_size)
{
    try {
        return jtparam::query_param(device, json, out, out_size);
    } catch (...) {
        return -1;
    }
}

int jt_set_param(jt_device_handle device, const char* json, const char* data)
{
    try {
        return jtparam::set_param(device, json, data);
    } catch (...) {
        return -1;
    }
}

uint32_t jt_start_async_query_json(jt_device_handle device, const async_query_json_param* param)
{
    try {
        auto d = CWZDevice::get_device(device);
        // An unknown device, a null param and a device without a connection all give 0, the value
        // that stands for no task.
        return d && param ? d->start_async_query_json(param) : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t jt_start_async_set_json(jt_device_handle device, const async_set_json_param* param)
{
    try {
        auto d = CWZDevice::get_device(device);
        return d && param ? d->start_async_set_json(param) : 0;
    } catch (...) {
        return 0;
    }
}

int jt_stop_async_json(jt_device_handle device, void* task)
{
    try {
        auto d = CWZDevice::get_device(device);
        // The task number travels as a pointer-sized handle; going through uintptr_t and then
        // keeping the low 32 bits gets it back. Zero is what a failed start returns, so it is
        // refused with -5, as is an unknown device.
        const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task));
        if (!d || id == 0)
            return -5;
        return d->stop_async_json(id);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
