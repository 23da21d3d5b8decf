// The flat entries of the tasks with a player: live preview, local playback, capture and local
// recording, and the thin player controls. A task handle is looked up first (device tasks in
// their device's task list, local playbacks in their own table); no exception leaves an entry.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "api_log.h"
#include "json_io.h"
#include "task_registry.h"
#include "tasks/convert_file_type.h"
#include "tasks/local_playback.h"
#include "tasks/local_playback_thumbnails.h"
#include "tasks/free_tasks.h"
#include "tasks/sync_playback.h"
#include "tasks/talk.h"
#include "tasks/remote_playback.h"
#include "tasks/preview.h"
#include "tasks/player_api.h"

#include "hl/handle_table.h"

#include <JTNet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>

using jtapi::write_api_log;

namespace {

// R follows the failure value, so entries returning codes and entries returning handles share this
// wrapper; a null failure needs R written out as void*.
template <typename R, typename F>
R guarded(R failure, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

using jtapi::free_task;
using jtapi::free_table;

// Runs fn on the task the handle names, device task or not; `missing` for no such task.
int with_any_task(void* handle, const std::function<int(base_instance&)>& fn, int missing)
{
    // Tells "no such task" apart from fn itself answering the missing code. If fn returned -5 and
    // missing is -5 too, r alone would send the call on to the second table.
    bool found = false;
    const int r = jtapi::with_task(handle, [&](base_instance& t) {
        found = true;
        return fn(t);
    }, missing);
    if (found)
        return r;
    auto f = free_table::instance().find(handle);
    if (!f)
        return missing;
    // Held for the whole of fn, so a stop cannot move the task away in the middle of a call. The
    // mutex is not recursive: fn must not come back to the same handle through this table.
    std::lock_guard<std::mutex> lock(f->mu);
    // The pointer is empty when a stop has taken the task out but has not yet removed the handle
    // from the table.
    return f->task ? fn(*f->task) : missing;
}

// Starts a task without a device and hands out its handle; null when the start fails.
template <typename Task, typename Start>
void* start_free_task(Start&& start)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        auto task = std::make_unique<Task>();
        // The task is started before it enters the table, so no other call can reach it by handle
        // until start has answered 0. On failure the unique_ptr destroys it.
        if (start(*task) != 0)
            return nullptr;
        // The holder pairs the task with a mutex and is shared, so it can outlast its table entry
        // while another call is still using it.
        auto holder = std::make_shared<free_task>();
        holder->task = std::move(task);
        return free_table::instance().add(std::move(holder));
    });
}

// Starts a task on a device and registers its handle with the device; null when the device is
// unknown or the start fails.
template <typename Task, typename Start>
void* start_device_task(void* device, Start&& start)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        auto d = CWZDevice::get_device(device);
        if (!d)
            return nullptr;
        // The task gets the device as a raw pointer together with its current connection and log
        // name; d holds the device while start runs.
        auto task = std::make_unique<Task>(d.get(), d->connection(), d->log_name());
        if (start(*task) != 0)
            return nullptr;
        return jtapi::register_task(device, std::move(task));
    });
}

// Stops and frees a task without a device of this kind; -5 for any other handle.
template <typename Task>
int stop_free_task(void* handle)
{
    return guarded(-5, [&] {
        auto f = free_table::instance().find(handle);
        if (!f)
            return -5;
        // Declared outside the locked block so that stop and the destructor run after the mutex is
        // released. Calls waiting on that mutex can then finish with "no task" and need not wait
        // for the stop.
        std::unique_ptr<base_instance> ending;
        {
            std::lock_guard<std::mutex> lock(f->mu);
            // Also catches an already emptied holder, since the cast of null is null. With two
            // stops at once, both may find the holder, but the first moves the task out and the
            // second gets -5.
            if (!dynamic_cast<Task*>(f->task.get()))
                return -5;
            ending = std::move(f->task);
        }
        // The handle leaves the table before the task is stopped, so new calls no longer find it
        // while the stop is under way.
        free_table::instance().take(handle);
        ending->stop();
        return 0;
    });
}

// Runs fn with the task's player; -5 for no task, `no_player` when it has none.
int with_player(void* handle, int no_player, const std::function<int(void*)>& fn)
{
    // For a task without a device, fn runs under the holder's mutex, so the player controls wait
    // for each other on one task. The no_player value differs by entry: commonly -1 for controls
    // that report success and 0 for drawing.
    return guarded(-5, [&] {
        return with_any_task(handle, [&](base_instance& t) {
            void* play = t.play_handle();
            return play ? fn(play) : no_player;
        }, -5);
    });
}

std::optional<Json::Value> parse_object(const char* json)
{
    auto v = jtapi::parse_json(json);
    // Stricter than request, which accepts null: the text "null", an array or a plain number gives
    // nothing here, and most entries then answer -3.
    if (!v || !v->isObject())
        return std::nullopt;
    return v;
}

// A path or name for a fixed field: the text when it fits with its zero, else nothing (a cut
// path would name another file).
bool fits(const std::string& text, size_t width) { return text.size() < width && text.find('\0') == std::string::npos; }

// Laid out by offset: word0 at 0, kind at 4, padding at 8, the union at 16 and the rest from 32.
// Each union arm takes 16 bytes, the PTZ arm through 3 bytes of tail padding, so 32 + 256 makes
// 288.
struct fish_request {
    uint32_t word0;
    uint32_t kind;  // 0 PTZ, 1 mouse
    uint8_t pad[8];
    union {
        struct {
            int32_t operation;
            float speed;
            float zoom_step;
            uint8_t start;
        } ptz;
        struct {
            int32_t event;
            float x, y, delta;
        } mouse;
    };
    uint8_t rest[288 - 32];
};
// The struct is handed to the player through a reinterpret_cast, so the compiler would not notice
// if an added field changed its size.
static_assert(sizeof(fish_request) == 288, "the fish-eye request is 288 bytes");

// Serves both stream info entries; net only selects which player call fills the record.
int stream_info(void* task, char* buffer, int length, bool net)
{
    return with_player(task, -1, [&](void* play) {
        if (!buffer || length <= 0)
            return -1;
        // Zeroed, so fields the player leaves alone read as 0, and aligned to 8 because the bytes
        // are passed on as a struct.
        alignas(8) uint8_t record[276] = {};
        auto* info = reinterpret_cast<_PlayFrameInfo_*>(record);
        if (net)
            JTPlayGetNetFrameInfo(play, info);
        else
            JTPlayGetFrameInfo(play, info);
        int32_t rate = 0, bits = 0;
        // Only the first two 32-bit values are used, the frame rate and then the bit rate. memcpy
        // reads them out of the byte array without an aliasing problem.
        std::memcpy(&rate, record, 4);
        std::memcpy(&bits, record + 4, 4);
        char text[64];
        // The fixed part is 30 characters and two integers add at most 22, so 64 bytes hold any
        // result. Rates of 25 and 4096 give 36 characters and need a length of 37.
        const int n = std::snprintf(text, sizeof text, "{\"frame rate\": %d, \"bit rate\": %d}", rate, bits);
        // Clears the full length given, so after a failure below the caller finds an empty string.
        // The length must therefore be the real size of the buffer.
        std::memset(buffer, 0, static_cast<size_t>(length));
        // A buffer that cannot hold the whole text gets none of it.
        if (n < 0 || n >= length)
            return -1;
        std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
        return 0;
    });
}

}  // namespace

extern "C" {

// ---- preview ------------------------------------------------------------------------------

jt_task_handle jt_start_preview(const _preview_param_* param)
{
    // Checked outside the guard because param->device is read to make the call below.
    if (!param)
        return nullptr;
    return start_device_task<jtapi::preview>(param->device, [&](jtapi::preview& t) { return t.start(*param); });
}

int jt_stop_preview(jt_task_handle task)
{
    return guarded(-5, [&] { return jtapi::stop_task(task); });
}

void* jt_get_decoded_frame(jt_task_handle task, bool* valid)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        // Set to true before the lookup and to false only when no task was found. A live task that
        // has no frame therefore gives a null result with valid still true.
        if (valid)
            *valid = true;
        void* block = nullptr;
        const int r = with_any_task(task, [&](base_instance& t) {
            block = const_cast<void*>(t.get_decoded_frame());
            return 0;
        }, -5);
        if (r != 0 && valid)
            *valid = false;
        return block;
    });
}

int jt_switch_stream_type(jt_task_handle task, const char* json)
{
    return guarded(-5, [&] { return with_any_task(task, [&](base_instance& t) { return t.switch_stream_type(json); }, -5); });
}

int jt_set_play_mode(jt_task_handle task, const char* json)
{
    return guarded(-5, [&] { return with_any_task(task, [&](base_instance& t) { return t.set_play_mode(json); }, -5); });
}

int jt_seek_by_time(jt_task_handle task, const char* time_text)
{
    return guarded(-5, [&] { return with_any_task(task, [&](base_instance& t) { return t.seek_by_time(time_text); }, -5); });
}

int jt_seek_by_key_frame_index(jt_task_handle task, int index)
{
    return guarded(-5, [&] {
        return with_any_task(task, [&](base_instance& t) { return t.seek_by_key_frame_index(index); }, -5);
    });
}

// ---- local playback -----------------------------------------------------------------------

jt_task_handle jt_start_local_playback(const _local_playback_param_* param)
{
    if (!param)
        return nullptr;
    return start_free_task<jtapi::local_playback>([&](jtapi::local_playback& t) { return t.start(*param); });
}

int jt_stop_playback(jt_task_handle task)
{
    return guarded(-5, [&] {
        if (!task)
            return -5;
        // The table of tasks without a device is asked first; a handle not found there is passed
        // on as a device task, which covers remote playback.
        auto f = free_table::instance().find(task);
        if (!f)
            return jtapi::stop_task(task);
        std::unique_ptr<base_instance> ending;
        {
            std::lock_guard<std::mutex> lock(f->mu);
            // A conversion or local thumbnail handle is in the same table but has its own stop
            // entry, so it is refused here and keeps running.
            if (!dynamic_cast<jtapi::local_playback*>(f->task.get()) &&
                !dynamic_cast<jtapi::sync_playback*>(f->task.get()))
                return -5;
            // A member of a sync group is ended by its group only.
            if (f->task->in_sync_playback())
                return -5;
            // Moved out under the mutex and stopped after it is released, in the same order as in
            // stop_free_task.
            ending = std::move(f->task);
        }
        free_table::instance().take(task);
        ending->stop();
        return 0;
    });
}

// ---- capture and local recording ----------------------------------------------------------

int jt_capture_picture_from_device(jt_device_handle device, const char* json)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        if (!d)
            return -4;
        const std::string log = d->log_name();
        auto v = parse_object(json);
        if (!v) {
            write_api_log("[%s] call <capture_from_device> error:jt_parse_json_error\n", log.c_str());
            return -3;
        }
        // Declared before the try block because both are used after it, while r exists only
        // inside.
        uint32_t channel = 0;
        std::string name;
        try {
            jtapi::request r(*v);
            // Keeps the low 32 bits of the number: 4294967297 becomes channel 1. An absent channel
            // is 0.
            channel = static_cast<uint32_t>(r.uint("channel"));
            name = r.text("picture name");
        } catch (const jtapi::bad_request&) {
            write_api_log("[%s] call <capture_from_device> error:jt_parse_json_error\n", log.c_str());
            return -3;
        }
        void* conn = d->connection();
        // A device without a connection has not logged in. This is tested after the JSON, so bad
        // JSON gives -3 even before a login.
        if (!conn) {
            write_api_log("[%s ch:%d] call <capture_from_device> error:jt_need_login_first\n", log.c_str(),
                          static_cast<int>(channel));
            return -13;
        }
        JTNetDevCaptureParam p{};
        if (!fits(name, sizeof p.path))
            return -1;
        p.channel = static_cast<int32_t>(channel);
        // No terminator is copied: p starts zeroed and fits has made sure that at least one byte
        // stays free behind the name.
        std::memcpy(p.path, name.data(), name.size());
        p.value = 8;
        // The success test is reversed compared with the JTPlay calls here: a non-zero answer is
        // success and becomes 0.
        return JTNetCapture(conn, &p) != 0 ? 0 : -1;
    });
}

int jt_capture_picture(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        std::string name;
        try {
            name = jtapi::request(*v).text("picture name");
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        // An absent picture name reaches the player as empty text, not as null.
        return JTPlayCapturePicture(play, name.c_str()) == 0 ? 0 : -1;
    });
}

int jt_capture_picture_to_buf(jt_task_handle task, const capture_picture_buf_param* param)
{
    return with_player(task, -1, [&](void* play) {
        if (!param)
            return -1;
        return JTPlayCapturePictureToBuf(play, reinterpret_cast<jt_capture_buf_callback>(param->capture_callback),
                                         param->capture_user_data, param->picture_format) == 0
                   ? 0
                   : -1;
    });
}

int jt_start_record(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        // Declared at this level because info below holds bare pointers into these strings; they
        // must stay alive and unchanged until the player call returns.
        std::string file, picture, password;
        int64_t max_size = 0;
        try {
            jtapi::request r(*v);
            file = r.text("file name");
            picture = r.text("picture name");
            password = r.text("password");
            max_size = r.integer("max single file size");
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        JTFILE_INFO_EX info{};
        info.record_path = file.c_str();
        info.picture_path = picture.c_str();
        // An absent size reads as 0. The value is narrowed to 32 bits with no range check, so it
        // has to fit.
        info.size_limit_mib = static_cast<int32_t>(max_size);
        info.backup = nullptr;
        // No password is passed as null and not as an empty string; jt_manual_switch_record does
        // the same.
        info.password = password.empty() ? nullptr : password.c_str();
        return JTPlayStartlocalrecordFileEx(play, &info) == 0 ? 0 : -1;
    });
}

int jt_manual_switch_record(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        std::string file, password;
        try {
            jtapi::request r(*v);
            file = r.text("file name");
            password = r.text("password");
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        _SwitchRecordFileParam_ p{};
        // Points into the local strings, so the pointers are good only for the call that follows.
        p.next_path = file.c_str();
        p.next_password = password.empty() ? nullptr : password.c_str();
        return JTPlaySwitchRecordFileV1(play, &p) == 0 ? 0 : -1;
    });
}

int jt_stop_record(jt_task_handle task) { return jt_stop_record_ex(task, nullptr); }

int jt_stop_record_ex(jt_task_handle task, record_ex_param* param)
{
    return with_player(task, -1, [&](void* play) {
        // Stand-by targets for a caller without param, so the player is given a valid address for
        // both times in either case.
        uint64_t begin = 0, end = 0;
        const int r = JTPlayStoplocalrecord(play, param ? &param->begin_time : &begin, param ? &param->end_time : &end);
        return r == 0 ? 0 : -1;
    });
}

// ---- player controls ----------------------------------------------------------------------

int jt_open_sound(jt_task_handle task) { return with_player(task, -1, [](void* p) { return JTPlayOpenSound(p) == 0 ? 0 : -1; }); }
// The common pattern of these controls: 0 from the player is 0, any other answer and a task
// without a player are -1, and an unknown task is -5.
int jt_close_sound(jt_task_handle task) { return with_player(task, -1, [](void* p) { return JTPlayCloseSound(p) == 0 ? 0 : -1; }); }
int jt_set_volume(jt_task_handle task, int volume)
{
    return with_player(task, -1, [&](void* p) { return JTPlaySetPlayVolume_s(p, volume) == 0 ? 0 : -1; });
}
// The volume is returned as the player gives it, so the caller has to tell it from -1 for no
// player and -5 for no task.
int jt_get_volume(jt_task_handle task) { return with_player(task, -1, [](void* p) { return JTPlayGetPlayVolume_s(p); }); }
int jt_set_mute_on(jt_task_handle task) { return with_player(task, -1, [](void* p) { return JTPlaySetMute_s(p, 1) == 0 ? 0 : -1; }); }
int jt_set_mute_off(jt_task_handle task) { return with_player(task, -1, [](void* p) { return JTPlaySetMute_s(p, 0) == 0 ? 0 : -1; }); }

int jt_set_video_proportion(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        std::string text;
        try {
            text = jtapi::request(*v).text("proportion");
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        // Stays 0 for an absent or unknown text, which is passed on and is not an error: "4:3
        // proportion" sends 2, while "4:3" alone sends 0.
        int code = 0;
        if (text == "picture proportion")
            code = 1;
        else if (text == "4:3 proportion")
            code = 2;
        else if (text == "16:9 proportion")
            code = 3;
        JTPlayRenderActualProportion(play, code);
        return 0;
    });
}

int jt_set_fishsye_mode(jt_task_handle task, jtFISHEYE_COMB_TYPE_E mode)
{
    return with_player(task, -1, [&](void* play) {
        JTPlayFishSetMode(play, mode);
        return 0;
    });
}

int jt_fisheye_mouse_control(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        // The position in this list is the event number sent to the player, so the order matters:
        // "mouse wheel" is 1. A new name also needs a larger bound in the loop below.
        static const char* const kEvents[] = {"mouse move",         "mouse wheel",           "mouse lbutton down",
                                              "mouse lbutton up",   "mouse lbutton dbclick", "mouse rbutton dbclick"};
        // Zeroed as a whole, so the fields not set below reach the player as 0.
        fish_request req{};
        try {
            jtapi::request r(*v);
            const std::string flag = r.text("mouse flag");
            int event = -1;
            for (int i = 0; i < 6; ++i)
                if (flag == kEvents[i])
                    event = i;
            if (event < 0)
                return -3;
            // request has no reader for fractions, so this one goes through raw: absent is 0, a
            // number is converted, and text such as "12" throws and ends in -3.
            auto as_float = [&](const char* key) {
                const Json::Value& x = r.raw(key);
                if (x.isNull())
                    return 0.0f;
                if (!x.isNumeric())
                    throw jtapi::bad_request(key);
                return x.asFloat();
            };
            // Selects the mouse arm of the union, so only the mouse fields may be filled in after
            // it.
            req.kind = 1;
            req.mouse.event = event;
            req.mouse.x = as_float("mouse x");
            req.mouse.y = as_float("mouse y");
            req.mouse.delta = as_float("mouse delta");
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        JTPlayFishControl(play, reinterpret_cast<_FISH_CONTROL_REQ_S_*>(&req));
        return 0;
    });
}

int jt_fisheye_ptz_control(jt_task_handle task, const char* json)
{
    return with_player(task, -1, [&](void* play) {
        auto v = parse_object(json);
        if (!v)
            return -3;
        // As with the mouse events, the position is the code sent. The zoom step below also relies
        // on "zoom in" being 8 and "zoom out" being 9.
        static const char* const kOperations[] = {"left",      "right",      "up",      "down",     "up left", "up right",
                                                  "down left", "down right", "zoom in", "zoom out", "auto scan"};
        fish_request req{};
        try {
            jtapi::request r(*v);
            const std::string op = r.text("operation");
            int code = -1;
            for (int i = 0; i < 11; ++i)
                if (op == kOperations[i])
                    code = i;
            if (code < 0)
                return -3;
            req.kind = 0;
            req.ptz.operation = code;
            // Speed comes in tenths: 25 gives 2.5. The integer reader drops a fraction first, so
            // 2.7 becomes 2 and then 0.2.
            req.ptz.speed = static_cast<float>(static_cast<double>(r.integer("speed")) / 10.0);
            // Only the two zoom operations carry a step, 1 for in and -1 for out; the other
            // operations send 0.
            req.ptz.zoom_step = code == 8 ? 1.0f : code == 9 ? -1.0f : 0.0f;
            // Any flag other than "start", including an absent one, is sent as 0.
            req.ptz.start = r.text("flag") == "start" ? 1 : 0;
        } catch (const jtapi::bad_request&) {
            return -3;
        }
        JTPlayFishControl(play, reinterpret_cast<_FISH_CONTROL_REQ_S_*>(&req));
        return 0;
    });
}

int jt_window_in_zoom_status(jt_task_handle task)
{
    // Used as a yes or no answer, so the -5 for an unknown task is turned into 0 below, the same
    // as for a task without a player.
    const int r = with_player(task, 0, [](void* p) { return JTPlayWindowInZoomStatus(p); });
    return r == -5 ? 0 : r;
}

int jt_set_color(jt_task_handle task, const jt_color* color)
{
    // Like the drawing entries that follow, answers 0 even when the task has no player, and the
    // drawing is simply skipped; only an unknown task gives -5.
    return with_player(task, 0, [&](void* p) { JTPlaySetColor(p, color); return 0; });
}
int jt_draw_line(jt_task_handle task, const jt_rect* rect, int width)
{
    return with_player(task, 0, [&](void* p) { JTPlayDrawLine(p, rect, width); return 0; });
}
int jt_draw_rect(jt_task_handle task, const jt_rect* rect, int width)
{
    return with_player(task, 0, [&](void* p) { JTPlayDrawRect(p, rect, width); return 0; });
}
int jt_draw_solid_rect(jt_task_handle task, const jt_rect* rect, int width, float alpha)
{
    return with_player(task, 0, [&](void* p) { JTPlayDrawSolidRect(p, rect, width, alpha); return 0; });
}
int jt_draw_hollow_circle(jt_task_handle task, const jt_rect* rect, int width)
{
    return with_player(task, 0, [&](void* p) { JTPlayDrawHollowCircle(p, rect, width); return 0; });
}
int jt_draw_text(jt_task_handle task, const char* text, const jt_rect* rect)
{
    return with_player(task, 0, [&](void* p) { JTPlayDrawText(p, text, rect); return 0; });
}

void* jt_upload_picture_from_memory(jt_task_handle task, const char* data, int length)
{
    // Stays 0 when there is no task, no player or a failed upload, because the result of
    // with_player is not looked at. The caller sees null in each case.
    intptr_t id = 0;
    with_player(task, 0, [&](void* p) {
        const int r = JTPlayUploadPictureFromMemory(p, data, length);
        id = r > 0 ? r : 0;
        return 0;
    });
    // The pointer carries a number and not an address: id 7 comes back as the pointer value 7. It
    // is meant for jt_draw_picture and jt_delete_picture and must not be dereferenced.
    return reinterpret_cast<void*>(id);
}

int jt_delete_picture(jt_task_handle task, void* picture)
{
    return with_player(task, 0, [&](void* p) {
        // Undoes the packing of jt_upload_picture_from_memory to get the picture number back.
        JTPlayDeletePicture(p, static_cast<int>(reinterpret_cast<intptr_t>(picture)));
        return 0;
    });
}

int jt_draw_picture(jt_task_handle task, void* picture, const jt_rect* rect, float alpha)
{
    return with_player(task, 0, [&](void* p) {
        JTPlayDrawPicture(p, static_cast<int>(reinterpret_cast<intptr_t>(picture)), rect, alpha);
        return 0;
    });
}

int jt_get_frame_width_and_height(jt_task_handle task, int* width, int* height)
{
    return with_player(task, 0, [&](void* p) {
        // Read into locals so that the caller may pass null for a side it does not need. Without a
        // player the entry answers 0 and leaves both outputs untouched.
        int w = 0, h = 0;
        JTPlayGetPlayPicSize(p, &w, &h);
        if (width)
            *width = w;
        if (height)
            *height = h;
        return 0;
    });
}

int jt_adjust_render_frame_rect(jt_task_handle task, const jt_rect* rect)
{
    return with_player(task, 0, [&](void* p) {
        if (!rect)
            return 0;
        int w = 0, h = 0;
        JTPlayGetPlayPicSize(p, &w, &h);
        // Without a known picture size the fractions cannot be scaled, so the view is left as it
        // is and the answer is still 0.
        if (w == 0 || h == 0)
            return 0;
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        // The rectangle is given as fractions of the frame: left 0.25 on a width of 1920 is pixel
        // 480. Results are cut to whole pixels, and the player takes left, right, top, bottom in
        // that order.
        JTPlayAdjustViewArea(p, static_cast<int>(rect->left * fw), static_cast<int>(rect->right * fw),
                             static_cast<int>(rect->top * fh), static_cast<int>(rect->bottom * fh));
        return 0;
    });
}

int jt_get_stream_info(jt_task_handle task, char* buffer, int length) { return stream_info(task, buffer, length, false); }
int jt_get_net_stream_info(jt_task_handle task, char* buffer, int length) { return stream_info(task, buffer, length, true); }

int jt_play_lost(jt_task_handle task, const char*)
{
    return with_player(task, -1, [](void* p) {
        // The text argument is ignored; the player gets a zeroed record. jt_play_reset works the
        // same way.
        alignas(8) uint8_t record[256] = {};
        JTPlayLostPlay(p, reinterpret_cast<_LostPlayParam_*>(record));
        return 0;
    });
}

int jt_play_reset(jt_task_handle task, const char*)
{
    return with_player(task, -1, [](void* p) {
        alignas(8) uint8_t record[256] = {};
        JTPlayResetPlay(p, reinterpret_cast<_ResetPlayParam_*>(record));
        return 0;
    });
}

void* jt_get_play_handle(jt_task_handle task)
{
    // Stays null both for an unknown task and for one without a player, since the code from
    // with_player is dropped.
    void* play = nullptr;
    with_player(task, 0, [&](void* p) {
        play = p;
        return 0;
    });
    return play;
}

int jt_play_dynamic_config(void*, const char* json)
{
    return guarded(-1, [&] {
        // No text means nothing to change and counts as success, while text that is not a JSON
        // object is -3.
        if (!json)
            return 0;
        auto v = parse_object(json);
        if (!v)
            return -3;
        const Json::Value& n = (*v)["max hardware decode num"];
        if (!n.isNull()) {
            // Accepts 4 and also 4.0; a fraction such as 4.5, a text or a bool gives -3 and the
            // setting is not touched.
            if (!n.isIntegral())
                return -3;
            JTPlaySetMaxHardwareDecodeNumber(n.asInt());
        }
        return 0;
    });
}

}  // extern "C"

// ---- time questions -----------------------------------------------------------------------

namespace {

// Maps the player's open codes to those of this API, whose numbers overlap: the player's -5
// becomes -15 here. Codes not listed become -2, which is also the answer for a null path.
int open_failure(int player)
{
    switch (player) {
    case -2: return -8;
    case -3: return -9;
    case -4: return -10;
    case -5: return -15;
    case -6: return -16;
    default: return -2;
    }
}

std::string utc_text(uint64_t us)
{
    // Rounds microseconds to the nearest second: 1499999 gives 1 and 1500000 gives 2.
    const time_t seconds = static_cast<time_t>((us + 500000u) / 1000000u);
    std::tm tm{};
    if (!gmtime_r(&seconds, &tm))
        return {};
    char text[80];
    // tm counts years from 1900 and months from 0, hence the two corrections. The result is UTC,
    // with no local time zone applied.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Opens the file in an instance of its own (open(play) answers the player's open result), reads
// the time range and writes the result text.
int file_time(const std::function<int(void*)>& open, char* buffer, int length)
{
    void* play = JTPlayCreatePlayInstance(0);
    if (!play)
        return -1;
    const int opened = open(play);
    // A failed open destroys the instance but does not close a file; after a good open the file is
    // closed first and the instance destroyed after it.
    if (opened != 0) {
        JTPlayDestroyPlayInstance(play);
        return open_failure(opened);
    }
    uint64_t begin = 0, end = 0;
    JTPlayGetPlayFileTimeRange(play, &begin, &end);
    JTPlayClosePlayFile(play);
    JTPlayDestroyPlayInstance(play);
    Json::Value v(Json::objectValue);
    v["begin time"] = utc_text(begin);
    v["end time"] = utc_text(end);
    // Rounded from microseconds separately from the text above, so the two can differ: 1499600
    // gives 1500 milliseconds, while the text shows second 1.
    v["begin time millisecond"] = Json::UInt64((begin + 500u) / 1000u);
    v["end time millisecond"] = Json::UInt64((end + 500u) / 1000u);
    if (!buffer)
        return -6;
    return jtapi::copy_out(jtapi::write_styled(v), buffer, length);
}

}  // namespace

extern "C" {

int jt_get_file_time(const char* path, char* buffer, int length)
{
    return guarded(-1, [&] {
        if (!path)
            return -2;
        // The lambda runs inside file_time, before this entry returns, so capturing the caller's
        // path by reference is enough.
        return file_time([&](void* play) { return JTPlayOpenPlayFile(play, path); }, buffer, length);
    });
}

int jt_get_file_time_v1(const get_file_time_v1_param* param)
{
    return guarded(-1, [&] {
        if (!param || !param->json)
            return -1;
        auto v = parse_object(param->json);
        if (!v)
            return -1;
        // Lives in this scope because the list passed to the player points at it until file_time
        // is done. It starts zeroed, which supplies the terminators for the two copies below.
        JTPlayFileListEntryV1 item{};
        try {
            jtapi::request r(*v);
            std::string path = r.text("filename");
            // Three spellings of the key are accepted, and the first one with text wins. If none
            // has any, the empty path still goes to the player and its open result decides.
            if (path.empty())
                path = r.text("file_name");
            if (path.empty())
                path = r.text("file name");
            const std::string password = r.text("password");
            // Too long for the item: refused rather than cut into another file's name.
            if (!fits(path, sizeof item.path) || !fits(password, sizeof item.password))
                return -1;
            std::memcpy(item.path, path.data(), path.size());
            std::memcpy(item.password, password.data(), password.size());
            item.segment = static_cast<int32_t>(r.integer("comv_index"));
        } catch (const jtapi::bad_request&) {
            return -1;
        }
        return file_time([&](void* play) {
            JTPlayNewOpenPlayFileListExParamV1 list{};
            list.entries = &item;
            // A single file is opened as a list of one entry, which is how the password and
            // segment reach the player.
            list.count = 1;
            return JTPlayNewOpenPlayFileListExV1(play, &list);
        }, param->buffer, param->length);
    });
}

int jt_get_file_key_frame_count(const char* path)
{
    // This entry has no error codes: a null path, a failed open and an exception all answer 0,
    // just like a file without key frames.
    return guarded(0, [&] {
        if (!path)
            return 0;
        void* play = JTPlayCreatePlayInstance(0);
        if (!play)
            return 0;
        int count = 0;
        if (JTPlayOpenPlayFile(play, path) == 0) {
            count = JTPlayGetKeyFrameCount(play);
            JTPlayClosePlayFile(play);
        }
        // Reached whether or not the file opened, so the instance is released on both paths.
        JTPlayDestroyPlayInstance(play);
        return count;
    });
}

int jt_get_current_time(jt_task_handle task, char* buffer, int length)
{
    return with_player(task, -1, [&](void* play) {
        // The text and its zero need 20 bytes.
        if (!buffer || length < 20)
            return -1;
        const uint64_t t = JTPlayGetCurPlayedTime(play);
        // A time of 0 is taken as "no time yet" and gives -1, and the buffer is left as it was.
        if (t == 0)
            return -1;
        const std::string text = utc_text(t);
        std::memset(buffer, 0, static_cast<size_t>(length));
        // The usual text is 19 characters, which fits the smallest accepted buffer with its zero.
        // The limit matters only for a longer text, and the cleared last byte then ends the
        // string.
        std::memcpy(buffer, text.c_str(), std::min(text.size(), static_cast<size_t>(length) - 1));
        return 0;
    });
}

uint64_t jt_get_current_time_millisecond(jt_task_handle task)
{
    uint64_t ms = 0;
    with_player(task, 0, [&](void* play) {
        const uint64_t t = JTPlayGetCurPlayedTime(play);
        // Rounded to the nearest millisecond: 1500 microseconds give 2. The result 0 also stands
        // for no task and no player, and a time under 500 microseconds rounds to it too.
        ms = t ? (t + 500u) / 1000u : 0;
        return 0;
    });
    return ms;
}

}  // extern "C"

// ---- conversion and local thumbnails ------------------------------------------------------

extern "C" {

jt_task_handle jt_start_convert_file(const char* json, jt_json_callback callback, void* user)
{
    return start_free_task<jtapi::convert_file_type>(
        [&](jtapi::convert_file_type& t) { return t.start(json, callback, user); });
}

// The template argument limits this to conversion tasks; a handle of another kind gives -5 and
// that task keeps running.
int jt_stop_convert_file(jt_task_handle task) { return stop_free_task<jtapi::convert_file_type>(task); }

jt_task_handle jt_start_local_playback_thumbnails(const char* json, jt_local_thumbnail_callback callback, void* user)
{
    return start_free_task<jtapi::local_playback_thumbnails>(
        [&](jtapi::local_playback_thumbnails& t) { return t.start(json, callback, user); });
}

int jt_input_local_playback_time(jt_task_handle task, uint64_t seconds)
{
    return guarded(-5, [&] {
        // The base class declares this method, so the call needs no cast; -5 is the answer when
        // the handle names no task.
        return with_any_task(task, [&](base_instance& t) { return t.input_local_playback_time(seconds); }, -5);
    });
}

int jt_stop_local_playback_thumbnails(jt_task_handle task)
{
    return stop_free_task<jtapi::local_playback_thumbnails>(task);
}

}  // extern "C"

// ---- sync playback -------------------------------------------------------------------------

extern "C" {

jt_task_handle jt_start_sync_playback(const sync_playback_param* param)
{
    return start_free_task<jtapi::sync_playback>([&](jtapi::sync_playback& g) {
        // Tested inside the start function, so a missing or empty member list drops the new group
        // and the caller gets null.
        if (!param || !param->members || param->count <= 0)
            return -1;
        // Copies the handles out, so the caller's array is needed only during this call.
        std::vector<void*> members(param->members, param->members + param->count);
        return g.start(members, param->status_callback, param->user_data);
    });
}

int jt_sync_playback_add_session(jt_task_handle group, jt_task_handle member)
{
    return guarded(-1, [&] {
        // Both handles are required; a null one gives -1 before either lookup is made.
        if (!group || !member)
            return -1;
        base_instance* m = nullptr;
        with_any_task(member, [&](base_instance& t) {
            m = &t;
            return 0;
        }, -1);
        return with_any_task(group, [&](base_instance& g) { return g.add_session(m); }, -1);
    });
}

int jt_sync_playback_del_session(jt_task_handle group, jt_task_handle member)
{
    return guarded(-1, [&] {
        if (!group || !member)
            return -1;
        base_instance* m = nullptr;
        with_any_task(member, [&](base_instance& t) {
            m = &t;
            return 0;
        }, -1);
        return with_any_task(group, [&](base_instance& g) { return g.del_session(m); }, -1);
    });
}

}  // extern "C"

// ---- two-way talk --------------------------------------------------------------------------

namespace {

// The common path of the talk entries. Nothing here separates device talk from channel talk, so a
// difference between them has to come from the JSON.
void* start_talk(void* device, const char* json, jt_json_callback status, jt_talk_data_callback filter, void* hook,
                 void* user)
{
    return start_device_task<jtapi::talk>(
        device, [&](jtapi::talk& t) { return t.start(json, status, filter, hook, user); });
}

}  // namespace

extern "C" {

jt_task_handle jt_start_talk_to_device(jt_device_handle device, const char* json, jt_json_callback callback, void* user)
{
    // The plain entries have no data callback and no audio hook, so both go down as null; the v1
    // entries take them from their struct.
    return start_talk(device, json, callback, nullptr, nullptr, user);
}

jt_task_handle jt_start_talk_to_channel(jt_device_handle device, const char* json, jt_json_callback callback, void* user)
{
    return start_talk(device, json, callback, nullptr, nullptr, user);
}

jt_task_handle jt_start_talk_to_device_v1(const talk_to_device_param* p)
{
    return p ? start_talk(p->device, p->json, p->status_callback, p->data_callback, p->audio_hook, p->user) : nullptr;
}

// Passes its own struct straight on, so that type must stay convertible to the one of the device
// entry.
jt_task_handle jt_start_talk_to_channel_v1(const talk_to_channel_param* p) { return jt_start_talk_to_device_v1(p); }

int jt_stop_talk(jt_task_handle task)
{
    return guarded(-5, [&] { return jtapi::stop_task(task); });
}

int jt_talk_send_record_data(const talk_send_record_data_param* p)
{
    return guarded(-5, [&] {
        // Has to precede the lookup, which reads the task handle from p; no param is answered like
        // no task.
        if (!p)
            return -5;
        return with_any_task(p->task, [&](base_instance& t) { return t.talk_send_record_data(p->data, p->length); }, -5);
    });
}

}  // extern "C"

// ---- remote playback -----------------------------------------------------------------------

extern "C" {

jt_task_handle jt_start_remote_playback(const remote_playback_param* param)
{
    if (!param)
        return nullptr;
    // Registered with the device like a preview, so it is ended through the device's task list;
    // jt_stop_playback gets there after missing it in the other table.
    return start_device_task<jtapi::remote_playback>(param->device,
                                                     [&](jtapi::remote_playback& t) { return t.start(*param); });
}

int jt_request_more_frame(jt_task_handle task)
{
    return guarded(-5, [&] { return with_any_task(task, [&](base_instance& t) { return t.request_more_frame(); }, -5); });
}

}  // extern "C"
