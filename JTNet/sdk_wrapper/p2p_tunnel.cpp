/*
 * Opens a P2P tunnel from a JSON request, turns its reports into JSON for the caller's callback
 * and stops it again; further entries check whether an id is online and set up or release P2P
 * resources. A tunnel is a task object: the start entry creates, starts and registers it, and the
 * handle it returns goes to the stop entry. Reports come in through a static function, which finds
 * the task by the user pointer given at the start and forwards them only while the task counts as
 * started.
 */
#include "p2p_tunnel.h"

#include "api_log.h"
#include "json_io.h"
#include "task_registry.h"

#include "JTNet.h"

#include <cstring>

namespace jtapi {

// The login's word tables and transport rule, defined with the login.
int oem_type_number(const std::string& word);
int p2p_type_number(const std::string& word);
int transport_mask(const request& r, bool* real);

// Status 0 is "connecting", 2 to 4 "close" and 101 "success"; another value, such as 1, gives an
// empty string. Only success carries "info", and details that are null or zero are left out, so
// "info" can be an empty object.
std::string p2p_tunnel_report_json(const p2p_tunnel_report& report)
{
    Json::Value v(Json::objectValue);
    const int32_t s = report.status;
    v["status"] = s == 0 ? "connecting" : (s >= 2 && s <= 4) ? "close" : s == 101 ? "success" : "";
    if (s == 101) {
        Json::Value info(Json::objectValue);
        if (report.real_ip_or_id)
            info["real_ip_or_id"] = report.real_ip_or_id;
        if (report.real_port)
            info["real_port"] = report.real_port;
        if (report.protocol)
            info["protocol"] = report.protocol;
        if (report.ip)
            info["ip"] = report.ip;
        if (report.port)
            info["port"] = report.port;
        v["info"] = info;
    }
    return write_styled(v);
}

// One word is settled here before the shared table is asked. The online check and the manual init
// use this lookup, while the tunnel start goes straight to p2p_type_number().
int p2p_check_type_number(const std::string& word) { return word == "shangyun v2" ? 0 : p2p_type_number(word); }

}  // namespace jtapi

p2p_tunnel::p2p_tunnel() : base_instance(nullptr, kKind, "p2p_tunnel", "") {}

// The running tunnel holds this object's address as its user pointer, so it is stopped before the
// object goes away.
p2p_tunnel::~p2p_tunnel() { stop(); }

// Returns 0 on success, -1 when the tunnel does not start, and -3 for JSON that cannot be parsed,
// is not an object or has a member the request rejects.
int p2p_tunnel::start(const char* json, jt_json_callback callback, void* user)
{
    // A restart ends the previous tunnel first, so a call with bad JSON still leaves the task
    // stopped.
    stop();
    auto parsed = jtapi::parse_json(json);
    if (!parsed || !parsed->isObject()) {
        jtapi::write_api_log("[%s] call <p2p_tunnel start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    try {
        return start_parsed(*parsed, callback, user);
    } catch (const jtapi::bad_request&) {
        jtapi::write_api_log("[%s] call <p2p_tunnel start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
}

int p2p_tunnel::start_parsed(Json::Value& parsed, jt_json_callback callback, void* user)
{
    // The tunnel has no real-protocol member: only "protocol" and "enable_http_check" count.
    parsed.removeMember("real_protocol");
    const jtapi::request r(parsed);
    callback_ = callback;
    user_ = user;
    log_name_ = r.text("ip or id");
    // "port" wins when both are given; "media port" is read only in its absence.
    port_ = static_cast<int32_t>(r.has("port") ? r.integer("port") : r.integer("media port"));
    bool real = false;
    const int mask = jtapi::transport_mask(r, &real);
    const std::string p2p_word = r.text("p2p type"), oem_word = r.text("oem type");
    const std::string ddns = r.text("ddns id server addr");
    jtapi::p2p_tunnel_request req{};
    // The request borrows the characters of log_name_ and, below, of ddns; both must stay alive
    // and unchanged through the start call.
    req.ip_or_id = log_name_.c_str();
    req.port = port_;
    req.p2p_type = jtapi::p2p_type_number(p2p_word);
    req.ddns_id_server = ddns.empty() ? nullptr : ddns.c_str();
    req.callback = &WZNetP2PTunnelCallbackFunction;
    req.user = this;
    req.oem_type = static_cast<uint8_t>(jtapi::oem_type_number(oem_word));
    req.transport_mask = static_cast<uint8_t>(mask);
    req.enable_http_api_version_check = r.boolean("enable_http_api_version_check") ? 1 : 0;
    const int tunnel = JTNetStartP2PTunnel(&req);
    {
        std::lock_guard<std::mutex> lock(lock_);
        tunnel_ = tunnel;
        started_ = tunnel != 0;
    }
    jtapi::write_api_log("[%s] call <p2p_tunnel start> result:%s\n", log_name_.c_str(), tunnel ? "success" : "fail");
    return tunnel ? 0 : -1;
}

// A repeated stop finds both the flag and the handle cleared and returns without touching the SDK
// or the log, so the destructor can call it after an explicit stop.
void p2p_tunnel::stop()
{
    intptr_t tunnel;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !tunnel_)
            return;
        started_ = false;
        // Taking and clearing the handle under the lock lets just one of two concurrent stops pass
        // it on. The lock is dropped before the SDK call because the report function needs it too:
        // a stop that waited for a running report would otherwise deadlock.
        tunnel = tunnel_;
        tunnel_ = 0;
    }
    JTNetStopP2PTunnel(reinterpret_cast<void*>(tunnel));
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = nullptr;
        user_ = nullptr;
    }
    jtapi::write_api_log("[%s] call <p2p_tunnel stop> result:success\n", log_name_.c_str());
}

// Runs on the SDK's thread, with `user` being the task that start_parsed() put into the request.
void p2p_tunnel::WZNetP2PTunnelCallbackFunction(const jtapi::p2p_tunnel_report* report)
{
    try {
        if (!report || !report->user)
            return;
        auto* task = static_cast<p2p_tunnel*>(report->user);
        jt_json_callback cb;
        void* user;
        {
            std::lock_guard<std::mutex> lock(task->lock_);
            if (!task->started_ || !task->callback_)
                return;
            // Copied under the lock and called after it is released, as a callback that stops this
            // task would lock the same non-recursive mutex again.
            cb = task->callback_;
            user = task->user_;
        }
        const std::string text = jtapi::p2p_tunnel_report_json(*report);
        cb(text.c_str(), user);
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

extern "C" {

// Returns the registered handle, or null on failure; the error code of start() is not passed on,
// and the unregistered task is destroyed with its last reference.
void* jt_start_p2p_tunnel(const char* json, jt_json_callback callback, void* user)
{
    try {
        auto task = std::make_shared<p2p_tunnel>();
        if (task->start(json, callback, user) != 0)
            return nullptr;
        return jtapi::register_free_task(std::move(task));
    } catch (...) {
        return nullptr;
    }
}

int jt_stop_p2p_tunnel(void* task)
{
    try {
        return jtapi::stop_free_task(task, p2p_tunnel::kKind);
    } catch (...) {
        return -1;
    }
}

// Returns 0 only when the query succeeds and its status is 0. A query that succeeds with status 5
// still sends {"status": 5} to the callback and then returns -1. Missing or out-of-range arguments
// give -14, bad JSON -3.
int jt_check_p2p_status(const char* json, jt_json_callback callback, void* user)
{
    try {
        const auto parsed = jtapi::parse_json(json);
        if (!parsed || !parsed->isObject())
            return -3;
        const jtapi::request r(*parsed);
        const std::string id = r.text("p2p id"), type = r.text("p2p type");
        const uint64_t timeout = r.uint("time out");
        // An id that does not fit the 64-byte field with its terminator is refused, not cut.
        if (id.empty() || id.size() >= sizeof(jtapi::p2p_online_param::p2p_id))
            return -14;
        // The upper bound matters because the timeout is narrowed to 32 bits below.
        if (type.empty() || timeout == 0 || timeout > UINT32_MAX || !callback)
            return -14;
        jtapi::p2p_online_param param{};
        // Copies no terminator: the zeroed struct supplies it, as the size check leaves at least
        // one byte free.
        std::memcpy(param.p2p_id, id.data(), id.size());
        param.timeout = static_cast<uint32_t>(timeout);
        param.p2p_type = jtapi::p2p_check_type_number(type);
        jtapi::p2p_online_info info{};
        // Preset to a failure, since the zeroed struct would read as online if the query succeeded
        // without filling it in.
        info.status = -1;
        // The casts convert nothing, so these structs must match the layout of the SDK's own
        // types.
        const int answer = JTNetCheckP2POnlineStatus(reinterpret_cast<JTP2POnlineParam*>(&param),
                                                     reinterpret_cast<JTP2POnlineInfo*>(&info));
        if (answer == 0) {
            Json::Value v(Json::objectValue);
            v["status"] = info.status;
            const std::string text = jtapi::write_styled(v);
            callback(text.c_str(), user);
        }
        return answer == 0 && info.status == 0 ? 0 : -1;
    } catch (const jtapi::bad_request&) {
        return -3;
    } catch (...) {
        return -1;
    }
}

// Sets up the resources of one P2P type ahead of use, with the same type words as the online
// check; an empty type gives -14.
int jt_init_p2p_resource_manual(const char* json)
{
    try {
        const auto parsed = jtapi::parse_json(json);
        if (!parsed || !parsed->isObject())
            return -3;
        const jtapi::request r(*parsed);
        const std::string type = r.text("p2p type");
        if (type.empty())
            return -14;
        return JTNetInitP2P(jtapi::p2p_check_type_number(type)) == 0 ? 0 : -1;
    } catch (const jtapi::bad_request&) {
        return -3;
    } catch (...) {
        return -1;
    }
}

int jt_register_p2p_process_callback(void* callback, void* user)
{
    return JTNetRegisterP2PProcessCallback(callback, user) == 0 ? 0 : -1;
}

int jt_enable_tutk_many_connection(int enable)
{
    // Any non-zero value is passed on as 1.
    return JTNetEnableTutkManyConnection(enable ? 1 : 0) == 0 ? 0 : -1;
}

int jt_destroy_p2p_resource_enter_background(void)
{
    JTNetP2PEnterBackgroundDestroy(0);
    return 0;
}

}  // extern "C"
