/*
 * Sends one HTTP request through the device SDK and hands the JSON result to the caller's
 * callback. `start` ends any earlier request, reads the new one, stores the callback and passes
 * `this` to the SDK, whose result comes in through the static callback. `lock_` guards the started
 * flag, request handle and callback; it is released around SDK calls and the caller's code. The C
 * functions at the end create a task, register it and stop it by its handle.
 */
#include "wz_wrapper_http_client.h"

#include "api_log.h"
#include "json_io.h"
#include "task_registry.h"

#include "JTNet.h"

using jtapi::write_api_log;

wz_wrapper_http_client::wz_wrapper_http_client() : base_instance(nullptr, kKind, "wz_wrapper_http_client", "") {}

// The SDK keeps `this` as user data, so the request has to be ended before the members are
// destroyed.
wz_wrapper_http_client::~wz_wrapper_http_client() { stop(); }

int wz_wrapper_http_client::start(const http_client_param& param)
{
    stop();
    const auto parsed = jtapi::parse_json(param.json);
    std::string method, url, body;
    bool has_body = false;
    try {
        if (!parsed || !parsed->isObject())
            throw jtapi::bad_request("not a JSON object");
        const jtapi::request r(*parsed);
        method = r.text("http_method");
        url = r.text("url");
        // Tells a missing "post_data" from an empty one: missing sends a null body, while "" sends
        // a pointer to an empty text.
        has_body = r.has("post_data");
        body = r.text("post_data");
    } catch (const jtapi::bad_request&) {
        write_api_log("[%s] call <wz_wrapper_http_client start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = param.callback;
        user_ = param.user;
        // A result may arrive before the start returns.
        started_ = true;
    }
    _JTNetHttpClientInfo_ info{};
    info.url = url.c_str();
    info.body = has_body ? body.c_str() : nullptr;
    // Only the exact lower-case "get" is a GET; a body given with it still goes to the SDK.
    info.request_type = method == "get" ? 0 : 1;
    info.callback = &WZNetHttpClientCallbackFunction;
    info.user_data = this;
    // Made without `lock_`, because the result callback takes that lock and may run on another
    // thread before this returns.
    void* handle = JTNetStartHttpClient(&info);
    {
        std::lock_guard<std::mutex> lock(lock_);
        request_ = handle;
        // A refused request clears the flag set above, so a following `stop` finds nothing to end
        // and returns at once.
        started_ = handle != nullptr;
    }
    write_api_log("[%s] call <wz_wrapper_http_client start> result:%s\n", log_name_.c_str(), handle ? "success" : "fail");
    return handle ? 0 : -1;
}

// The handle is taken out under the lock, so a second stop does not end the same request twice.
// The SDK call waits for a running result callback, which itself needs `lock_`, hence the lock is
// released first. The callback is cleared only after that wait.
void wz_wrapper_http_client::stop()
{
    void* handle;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !request_)
            return;
        started_ = false;
        handle = request_;
        request_ = nullptr;
    }
    // Returns once no result callback can run any more.
    if (handle)
        JTNetStopHttpClient(&handle);
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = nullptr;
        user_ = nullptr;
    }
    write_api_log("[%s] call <wz_wrapper_http_client stop> result:success\n", log_name_.c_str());
}

void wz_wrapper_http_client::WZNetHttpClientCallbackFunction(JTNetHttpClientResult* report)
{
    try {
        if (!report || !report->user_data || !report->json)
            return;
        auto* task = static_cast<wz_wrapper_http_client*>(report->user_data);
        jt_json_callback cb;
        void* user;
        {
            // A result that comes after `stop` has cleared the flag is dropped here. Callback and
            // user pointer are copied as a pair, and the call is made with the lock released.
            std::lock_guard<std::mutex> lock(task->lock_);
            if (!task->started_ || !task->callback_)
                return;
            cb = task->callback_;
            user = task->user_;
        }
        cb(report->json, user);
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

extern "C" {

void* jt_start_http_client(const http_client_param* param)
{
    try {
        if (!param)
            return nullptr;
        // If `start` fails, the only reference goes away here and the destructor cleans up. On
        // success the result may reach the callback before the caller has received the handle.
        auto task = std::make_shared<wz_wrapper_http_client>();
        if (task->start(*param) != 0)
            return nullptr;
        return jtapi::register_free_task(std::move(task));
    } catch (...) {
        return nullptr;
    }
}

int jt_stop_http_client(void* task)
{
    try {
        return jtapi::stop_free_task(task, wz_wrapper_http_client::kKind);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
