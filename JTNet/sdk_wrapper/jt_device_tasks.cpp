// The flat entries of the device tasks: PTZ, record search and download, firmware upgrade and
// playback thumbnails. No exception leaves an entry.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "task_registry.h"
#include "tasks/ptz_control.h"
#include "tasks/download_record.h"
#include "tasks/remote_playback_thumbnails.h"
#include "tasks/search_record.h"
#include "tasks/upgrade.h"

#include <string>
#include <type_traits>

#include <memory>

namespace {

// The failure value sets the return type R, so the same wrapper serves entries that answer a code
// and entries that answer a handle.
template <typename R, typename F>
R guarded(R failure, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// Constructs a task on the device's current login, starts it and adds it to the device's task
// list; null for a device handle that is not live or a start that fails (the task is gone then).
template <typename Task, typename Start>
void* start_task(void* device_handle, Start&& start)
{
    // R is spelled out because a bare nullptr would deduce std::nullptr_t; the lambda names its
    // return type for the same reason.
    return guarded<void*>(nullptr, [&]() -> void* {
        // d keeps the device alive while the task is built and started; the task itself receives
        // only the raw pointer.
        auto d = CWZDevice::get_device(device_handle);
        if (!d)
            return nullptr;
        std::unique_ptr<Task> task;
        // Chosen at compile time by constructor: a task that accepts the record search state gets
        // it as a fourth argument, any other task gets three. A changed constructor signature can
        // silently move a task to the other branch.
        if constexpr (std::is_constructible_v<Task, CWZDevice*, void*, std::string,
                                              std::shared_ptr<jtapi::record_search_state>>)
            task = std::make_unique<Task>(d.get(), d->connection(), d->log_name(), d->record_state());
        else
            task = std::make_unique<Task>(d.get(), d->connection(), d->log_name());
        // Starting comes before registering, so a handle is given out only for a task whose start
        // answered 0.
        if (start(*task, *d) != 0)
            return nullptr;
        // Ownership moves to the device's task list here, and the returned handle is what the
        // stop, pause and resume entries expect.
        return jtapi::register_task(device_handle, std::move(task));
    });
}

// The device's new-detail capability of a day search: the HTTP login's ability table, else bit 7
// of the device information's "ControlBit2".
bool new_detail_capability(CWZDevice& d)
{
    // The login fields are read under the context's mutex so that mode and table belong together.
    // In the last case only bit 7 counts: 0x80 gives 1 and 0x7F gives 0.
    jtapi::login_context& c = d.context();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.login_mode == 1 || c.login_mode == 2)
        return c.http_ability_table[2] != 0;
    return (c.dev_u32(500) >> 7) & 1;
}

int stop_task(void* task)
{
    return guarded(-5, [&] { return jtapi::stop_task(task); });
}

}  // namespace

extern "C" {

int jt_ptz_control(jt_device_handle device, const char* json)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? jtapi::ptz_operation(*d, json) : -4;
    });
}

int jt_new_ptz_control(jt_device_handle device, const char* json)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? jtapi::new_ptz_operation(*d, json) : -4;
    });
}

jt_task_handle jt_start_upgrade(jt_device_handle device, const char* json, jt_upgrade_callback callback, void* user)
{
    return start_task<jtapi::upgrade>(device, [&](jtapi::upgrade& t, CWZDevice&) { return t.start(json, callback, user); });
}

int jt_stop_upgrade(jt_task_handle task) { return stop_task(task); }

jt_task_handle jt_search_record_by_month(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user)
{
    return start_task<jtapi::search_record>(device, [&](jtapi::search_record& t, CWZDevice&) {
        // Without a month callback the task would run a day search.
        return callback ? t.start(json, callback, nullptr, user, false) : -1;
    });
}

jt_task_handle jt_search_record_by_day(jt_device_handle device, const char* json, jt_json_callback callback,
                                       void* user)
{
    return start_task<jtapi::search_record>(device, [&](jtapi::search_record& t, CWZDevice& d) {
        // The capability is worked out before start is entered, so the context's mutex is already
        // released when the task begins.
        return t.start(json, nullptr, callback, user, new_detail_capability(d));
    });
}

int jt_stop_search_record(jt_task_handle task) { return stop_task(task); }

}  // extern "C"

namespace {

void* start_download(const download_by_file_param* p, bool by_time)
{
    // Checked here because p->device is read below, before start_task and its exception guard are
    // entered.
    if (!p)
        return nullptr;
    return start_task<jtapi::download_record>(p->device, [&](jtapi::download_record& t, CWZDevice& d) {
        // A download needs a plan found in the device's record search state. Without that state,
        // or with no match for the JSON, the -1 makes start_task drop the task and return null.
        auto records = d.record_state();
        const auto plan = records ? jtapi::find_download_record(*records, p->json, by_time) : std::nullopt;
        if (!plan)
            return -1;
        return t.start(*plan, p->json, p->status_callback, p->user, by_time, p->data_callback);
    });
}

// Shared by pause and resume, with op naming the method to call. The cast turns away a handle of
// another kind of task with -5, the same answer as for no task at all.
int on_download(void* task, int (jtapi::download_record::*op)())
{
    return guarded(-5, [&] {
        return jtapi::with_task(task, [&](base_instance& t) {
            auto* d = dynamic_cast<jtapi::download_record*>(&t);
            return d ? (d->*op)() : -5;
        }, -5);
    });
}

}  // namespace

extern "C" {

jt_task_handle jt_start_download_by_file(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user)
{
    const download_by_file_param p{device, json, callback, nullptr, user};
    return start_download(&p, false);
}

jt_task_handle jt_start_download_by_time(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user)
{
    // start_download takes the by-file struct, so this type must stay convertible to it; by_time
    // is what separates the two kinds of download from here on. The initialisers are positional
    // and depend on the member order.
    const download_by_time_param p{device, json, callback, nullptr, user};
    return start_download(&p, true);
}

jt_task_handle jt_start_download_by_file_v1(const download_by_file_param* param) { return start_download(param, false); }
jt_task_handle jt_start_download_by_time_v1(const download_by_time_param* param) { return start_download(param, true); }
int jt_stop_download(jt_task_handle task) { return stop_task(task); }
int jt_pause_download(jt_task_handle task) { return on_download(task, &jtapi::download_record::pause); }
int jt_resume_download(jt_task_handle task) { return on_download(task, &jtapi::download_record::resume); }

jt_task_handle jt_start_playback_thumbnails(jt_device_handle device, const char* json, jt_json_callback callback,
                                            void* user)
{
    return start_task<jtapi::remote_playback_thumbnails>(
        device, [&](jtapi::remote_playback_thumbnails& t, CWZDevice&) { return t.start(json, callback, user); });
}

jt_task_handle jt_start_playback_thumbnails_index(jt_device_handle device, const char* json,
                                                  jt_json_callback callback, void* user)
{
    // Same task class as the plain thumbnail entry, but begun through start_index, so
    // jt_stop_playback_thumbnails ends either one.
    return start_task<jtapi::remote_playback_thumbnails>(
        device, [&](jtapi::remote_playback_thumbnails& t, CWZDevice&) { return t.start_index(json, callback, user); });
}

int jt_stop_playback_thumbnails(jt_task_handle task) { return stop_task(task); }

int jt_delete_playback_thumbnails(jt_task_handle task, const char* json)
{
    return guarded(-5, [&] {
        // Called through base_instance with no check of the kind, unlike pause and resume, so the
        // task's own override decides the answer.
        return jtapi::with_task(task, [&](base_instance& t) { return t.delete_playback_thumbnails(json); }, -5);
    });
}

}  // extern "C"
