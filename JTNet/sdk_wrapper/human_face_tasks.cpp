/*
 * Runs two kinds of background task on a device connection and offers them to clients as flat C
 * functions. A start function finds the device, builds a task on its connection, starts the device
 * SDK worker and hands the task to the registry; the pointer the client gets back is what the stop
 * and send functions take. The worker calls static functions with the task as user pointer, and
 * these pass reports, answers and status values on to the client's callbacks. Each task's lock
 * guards its handle and callbacks, but is released before client code runs. Stopping the worker
 * must come before the task is destroyed, which the destructors see to.
 */
#include "human_face_tasks.h"

#include "CWZDevice.h"
#include "api_log.h"
#include "face_snapshot_report.h"
#include "json_io.h"
#include "task_registry.h"

#include "JTNet.h"

#include <atomic>
#include <mutex>

using jtapi::write_api_log;

namespace {

// Report types the device SDK hands over: 0 the binary snapshot report; 1, 2 and 6 JSON reports
// passed on as they are.
constexpr uint8_t kSnapshotReport = 0;

// Builds the small JSON head that goes with each report: type 1 and version 5 give {"report type":
// 1, "version": 5}.
std::string report_head_json(int type, int version)
{
    Json::Value v(Json::objectValue);
    v["report type"] = type;
    v["version"] = version;
    return jtapi::write_styled(v);
}

// Takes a task's worker handle and client callbacks away under its lock and stops the worker
// outside it: the worker's stop waits for its threads, which may be in a callback. False when
// nothing was running.
template <typename DataCb>
bool stop_face_worker(std::mutex& lock, std::atomic<bool>& started, void*& sdk_handle, DataCb& data, jt_json_callback& status,
                      void*& user, void (*stop_sdk)(void**))
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        // Either sign is enough to go on: while a start is under way the flag is already set but
        // the handle is still null.
        if (!started && !sdk_handle)
            return false;
        // Cleared before the worker is stopped, so a data callback that takes the lock from here
        // on returns without calling the client.
        started = false;
        // Moving the handle out under the lock means that of two stops at once only one gets it,
        // so the worker is not stopped twice.
        handle = sdk_handle;
        sdk_handle = nullptr;
    }
    if (handle)
        stop_sdk(&handle);
    // The callbacks are cleared only once the worker has stopped, and under the lock again because
    // that is where they are read.
    std::lock_guard<std::mutex> g(lock);
    data = nullptr;
    status = nullptr;
    user = nullptr;
    return true;
}

}  // namespace

// Value 1 gives {"status": "success"} and 2 gives {"status": "fail"}. The empty text for other
// values tells report_face_status to send nothing.
std::string face_task_status_json(int32_t value)
{
    if (value != 1 && value != 2)
        return {};
    Json::Value v(Json::objectValue);
    v["status"] = value == 1 ? "success" : "fail";
    return jtapi::write_styled(v);
}

namespace {

// A worker status value passed to the client's status callback while the task runs; called on
// the device SDK's thread, so nothing may escape.
void report_face_status(std::mutex& lock, const bool& started, const jt_json_callback& status, void* const& user,
                        int32_t value) noexcept
{
    try {
        jt_json_callback cb;
        void* u;
        {
            // Callback and user pointer are copied as a pair, and the lock is gone before the
            // call. The mutex is not recursive, so a client that sends a request from its callback
            // would otherwise deadlock.
            std::lock_guard<std::mutex> g(lock);
            if (!started || !status)
                return;
            cb = status;
            u = user;
        }
        const std::string text = face_task_status_json(value);
        if (!text.empty())
            cb(text.c_str(), u);
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// human_face_alarm_report
// ---------------------------------------------------------------------------------------------

human_face_alarm_report::human_face_alarm_report(CWZDevice* device, const std::string& log_name, void* connection)
    : base_instance(device, kKind, "human_face_alarm_report", log_name.c_str()), connection_(connection)
{
}

// The worker holds a bare pointer to this task, so it has to end before the members do. On a task
// already stopped this does nothing.
human_face_alarm_report::~human_face_alarm_report() { stop(); }

// Returns 0 with the worker running, or -1 with neither handle nor running flag left set.
int human_face_alarm_report::start(const human_face_alarm_report_param& param)
{
    // Ends an earlier run first; otherwise its handle would be overwritten below and that worker
    // could no longer be stopped.
    stop();
    {
        std::lock_guard<std::mutex> lock(lock_);
        data_callback_ = param.data_callback;
        status_callback_ = param.status_callback;
        user_ = param.user;
    }
    JTNetAlarmRequestParam p{};
    p.data_callback = &WZNetAlarmRequestInfoDataCallbackFun;
    p.status_callback = &WZNetAlarmRequestStatusCallbackFun;
    p.user = this;
    // Started first so that the worker's first report finds the task running.
    {
        std::lock_guard<std::mutex> lock(lock_);
        started_ = true;
    }
    // Without a connection the SDK is not called, and the null handle takes the same path as a
    // refused worker.
    void* handle = connection_ ? JTNetStartAlarmRequestInfo(connection_, &p) : nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        sdk_handle_ = handle;
        // Takes back the early flag when the worker did not start.
        started_ = handle != nullptr;
    }
    write_api_log("[%s] call <human_face_alarm_report start> result:%s\n", log_name_.c_str(),
                  handle ? "success" : "fail");
    return handle ? 0 : -1;
}

// Leaves a log line only when something was running, so the extra stops from start and the
// destructor stay silent.
void human_face_alarm_report::stop()
{
    if (!stop_face_worker(lock_, started_, sdk_handle_, data_callback_, status_callback_, user_,
                          &JTNetStopAlarmRequestInfo))
        return;
    write_api_log("[%s] call <human_face_alarm_report stop> result:success\n", log_name_.c_str());
}

void human_face_alarm_report::WZNetAlarmRequestInfoDataCallbackFun(const void* data, uint32_t length,
                                                                    const void* head, void* user)
{
    try {
        // A call lacking the task, the data or the head is dropped here, so on_data can read all
        // three without testing them.
        if (user && data && length != 0 && head)
            static_cast<human_face_alarm_report*>(user)->on_data(data, length, static_cast<const uint8_t*>(head));
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

// Runs on the SDK's thread. The first head byte selects the route: JSON reports pass through, the
// binary one is decoded, and other types are dropped.
void human_face_alarm_report::on_data(const void* data, uint32_t length, const uint8_t* head)
{
    jt_face_report_data_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ || !data_callback_)
            return;
        cb = data_callback_;
        user = user_;
    }
    const uint8_t type = head[0], version = head[1];
    if (type == 1 || type == 2 || type == 6) {
        const std::string json = report_head_json(type, version);
        // The client gets the SDK's own buffer and length; only the head is turned into JSON.
        cb(data, length, json.c_str(), user);
        return;
    }
    if (type != kSnapshotReport)
        return;
    const auto report = jtapi::decode_snapshot_report(static_cast<const uint8_t*>(data), length);
    // A report that cannot be decoded is dropped without telling the client.
    if (!report)
        return;
    // One binary report becomes up to two client calls, faces as type 1 and then objects as type
    // 2, with the version taken from the decoded report and not from the head. Two faces and no
    // objects in a version 5 report give one call, with type 1 and version 5.
    const std::string faces = jtapi::snapshot_faces_json(*report);
    if (!faces.empty()) {
        const std::string json = report_head_json(1, report->version);
        cb(faces.c_str(), static_cast<uint32_t>(faces.size()), json.c_str(), user);
    }
    const std::string objects = jtapi::snapshot_objects_json(*report);
    if (!objects.empty()) {
        const std::string json = report_head_json(2, report->version);
        cb(objects.c_str(), static_cast<uint32_t>(objects.size()), json.c_str(), user);
    }
}

// Needs no try block of its own, since report_face_status catches everything.
void human_face_alarm_report::WZNetAlarmRequestStatusCallbackFun(int32_t value, void* user)
{
    if (auto* task = static_cast<human_face_alarm_report*>(user))
        report_face_status(task->lock_, task->started_, task->status_callback_, task->user_, value);
}

// ---------------------------------------------------------------------------------------------
// human_face_remote_param
// ---------------------------------------------------------------------------------------------

human_face_remote_param::human_face_remote_param(CWZDevice* device, const std::string& log_name, void* connection)
    : base_instance(device, kKind, "human_face_remote_param", log_name.c_str()), connection_(connection)
{
}

human_face_remote_param::~human_face_remote_param() { stop(); }

// Follows the same order as the report task: stop the old run, publish callbacks and flag, then
// start the worker. An answer that arrives before the SDK call returns therefore already finds its
// callback.
int human_face_remote_param::start(const human_face_param& param)
{
    stop();
    {
        std::lock_guard<std::mutex> lock(lock_);
        data_callback_ = param.data_callback;
        status_callback_ = param.status_callback;
        user_ = param.user;
        started_ = true;
    }
    JTNetAlarmParamInfoParam p{};
    p.data_callback = &WZNetAlarmParamInfoDataCallbackFun;
    p.status_callback = &WZNetAlarmRequestStatusCallbackFun;
    p.user = this;
    void* handle = connection_ ? JTNetStartAlarmParamInfo(connection_, &p) : nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        sdk_handle_ = handle;
        // A null handle, whether from a refusal or a missing connection, marks the task as not
        // running, so later sends are dropped.
        started_ = handle != nullptr;
    }
    write_api_log("[%s] call <human_face_remote_param start> result:%s\n", log_name_.c_str(),
                  handle ? "success" : "fail");
    return handle ? 0 : -1;
}

void human_face_remote_param::stop()
{
    if (!stop_face_worker(lock_, started_, sdk_handle_, data_callback_, status_callback_, user_,
                          &JTNetStopAlarmParamInfo))
        return;
    write_api_log("[%s] call <human_face_remote_param stop> result:success\n", log_name_.c_str());
}

int human_face_remote_param::send(const char* json, int length)
{
    // Held through the SDK call, so a stop on another thread cannot take the handle and end the
    // worker while the request is being handed over.
    std::lock_guard<std::mutex> lock(lock_);
    if (!started_ || !sdk_handle_ || !json || length <= 0)
        return 0;
    JTNetAlarmParamJson p{};
    p.param = json;
    p.param_size = static_cast<uint32_t>(length);
    JTNetSendAlarmParamJson(sdk_handle_, &p);
    return 0;
}

void human_face_remote_param::WZNetAlarmParamInfoDataCallbackFun(const void* json, uint32_t length, void* user)
{
    try {
        auto* task = static_cast<human_face_remote_param*>(user);
        if (!task || !json)
            return;
        jt_face_param_data_callback cb;
        void* u;
        {
            // Only the copying is locked; the text is built and the client called after the lock
            // is released.
            std::lock_guard<std::mutex> lock(task->lock_);
            if (!task->started_ || !task->data_callback_)
                return;
            cb = task->data_callback_;
            u = task->user_;
        }
        // The text the client gets is terminated, whatever the device sent.
        const std::string text(static_cast<const char*>(json), length);
        // `length` is the device's byte count without the added terminator. A zero length reaches
        // the client as an empty text.
        cb(text.c_str(), length, u);
    } catch (...) {
    }
}

void human_face_remote_param::WZNetAlarmRequestStatusCallbackFun(int32_t value, void* user)
{
    if (auto* task = static_cast<human_face_remote_param*>(user))
        report_face_status(task->lock_, task->started_, task->status_callback_, task->user_, value);
}

// ---------------------------------------------------------------------------------------------
// Flat entries
// ---------------------------------------------------------------------------------------------

extern "C" {

// Returns the task pointer for the stop function, or null for a null parameter, an unknown device,
// a report task already running or a worker that did not start.
void* jt_start_human_face_alarm_report(const human_face_alarm_report_param* param)
{
    try {
        if (!param)
            return nullptr;
        auto device = CWZDevice::get_device(param->device);
        if (!device)
            return nullptr;
        // One report task per device: a second start answers null without a log line.
        if (device->has_session_of_kind(human_face_alarm_report::kKind))
            return nullptr;
        auto task = std::make_unique<human_face_alarm_report>(device.get(), device->log_name(), device->connection());
        // On failure the unique_ptr destroys the task here, before the registry has seen it.
        if (task->start(*param) != 0)
            return nullptr;
        return jtapi::register_unique_task(param->device, std::move(task));
    } catch (...) {
        // Exceptions end here because the caller may be C code, which cannot handle them; the
        // other flat functions do the same.
        return nullptr;
    }
}

// Gives -5 for a null task and -1 after an exception, otherwise the registry's result. The kind
// goes along so that the registry can tell this task from a parameter task.
int jt_stop_human_face_alarm_report(void* task)
{
    try {
        return task ? jtapi::stop_task_of_kind(task, human_face_alarm_report::kKind) : -5;
    } catch (...) {
        return -1;
    }
}

// Unlike the report start, this makes no check for a task of the same kind already on the device.
void* jt_start_human_face_param(const human_face_param* param)
{
    try {
        if (!param)
            return nullptr;
        auto device = CWZDevice::get_device(param->device);
        if (!device)
            return nullptr;
        auto task = std::make_unique<human_face_remote_param>(device.get(), device->log_name(), device->connection());
        if (task->start(*param) != 0)
            return nullptr;
        return jtapi::register_task(param->device, std::move(task));
    } catch (...) {
        return nullptr;
    }
}

// Gives -5 for a null task and -1 for a task of another kind. A task of the right kind gives 0,
// even if the request was dropped.
int jt_send_human_face_param(void* task, const char* json, int length)
{
    try {
        if (!task)
            return -5;
        return jtapi::with_task(
            task,
            [&](base_instance& t) {
                // The pointer comes from the client and may belong to another kind of task, so
                // kind and type are both checked before the task is used as a parameter channel.
                auto* p = t.kind() == human_face_remote_param::kKind ? dynamic_cast<human_face_remote_param*>(&t)
                                                                      : nullptr;
                return p ? p->send(json, length) : -1;
            },
            -5);
    } catch (...) {
        return -1;
    }
}

// Uses the same result codes as the report task's stop, but passes the parameter task's kind.
int jt_stop_human_face_param(void* task)
{
    try {
        return task ? jtapi::stop_task_of_kind(task, human_face_remote_param::kKind) : -5;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
