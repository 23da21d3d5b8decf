// Start-up and end of the API, its log files and its version.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "JTNet.h"
#include "ParamPageMap.h"
#include "api_log.h"
#include "json_io.h"
#include "tasks/player_api.h"
#include "tasks/task_link.h"
#include "io_context_pool.h"
#include "sl_task.h"
#include "workers/record_frame_writer.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <record/PlayRecordFile.h>
#include "wrapper_state.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace jtapi {

namespace {

std::atomic<int> g_state{0};  // 0 never started, 1 started, 2 ended

// Copies a text that fits its field with its zero; false (field left empty) when it does not.
bool put_text(char* field, size_t width, const std::string& text)
{
    // The terminating zero needs a byte too, so a text exactly as long as the field is refused.
    if (text.size() >= width)
        return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Moves the log file aside once when it has grown past `max_size`.
void rotate(const std::string& path, const std::string& rotated, uint64_t max_size)
{
    if (max_size == 0)
        return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // A file of exactly `max_size` stays. Only one older file is kept: the earlier rotated one is
    // removed to make room for the new one.
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        std::remove(rotated.c_str());
        std::rename(path.c_str(), rotated.c_str());
    }
}

}  // namespace

// The download worker's frames go through the player's record-file writer (which takes frames
// at any address of their receive buffer).
int player_record_writer(CBaseRecordFile* file, uint8_t* frame, int size)
{
    return jtplay::InputRecordFileFrame(file, reinterpret_cast<__JT_FRAME_S__*>(frame), size);
}

void mark_initialised() { g_state = 1; }
void mark_uninitialised() { g_state = 2; }
// True only between an uninit and the next init, which sets the state back to 1; before the first
// init it is false as well.
bool ended() { return g_state.load() == 2; }

}  // namespace jtapi

extern "C" {

namespace {

// The player's settings from the initialisation text: the hardware decoder limit, and the
// echo-cancellation models and hardware rendering (registered once per process).
void configure_player(const jtapi::request& r)
{
    // The limit is clamped before it is narrowed to int, so -5 becomes 0 and a value above
    // INT32_MAX becomes INT32_MAX instead of wrapping.
    const Json::Value& limit = r.raw("max hardware decode num");
    if (limit.isIntegral())
        JTPlaySetMaxHardwareDecodeNumber(static_cast<int>(std::clamp<Json::Int64>(limit.asInt64(), 0, INT32_MAX)));
    const Json::Value& m1 = r.raw("jt_audio_aec_model1_file");
    const Json::Value& m2 = r.raw("jt_audio_aec_model2_file");
    const Json::Value& key = r.raw("jt_audio_aec_model_key");
    // The two model files and the key count only together; if one is missing or not a string, all
    // three go to the player as null.
    const bool models = m1.isString() && m2.isString() && key.isString();
    const Json::Value& render = r.raw("enable hw render");
    // Leaving before the once flag matters: an initialisation without these settings does not use
    // up the single registration, and a later one can still make it.
    if (!models && render.isNull())
        return;
    static std::once_flag registered;
    // Later initialisations cannot change what was registered here. If the body throws, call_once
    // leaves the flag unset and the next initialisation tries again.
    std::call_once(registered, [&] {
        const std::string t1 = models ? m1.asString() : std::string();
        const std::string t2 = models ? m2.asString() : std::string();
        const std::string tk = models ? key.asString() : std::string();
        const Json::Value& near = r.raw("near_vol");
        JTPlayPlayInfo info{};
        info.model_file1 = models ? t1.c_str() : nullptr;
        info.model_file2 = models ? t2.c_str() : nullptr;
        info.model_key = models ? tk.c_str() : nullptr;
        info.near_volume = near.isIntegral() ? static_cast<int32_t>(near.asInt()) : 1;
        info.hardware_render = render.isBool() && render.asBool() ? 1 : 0;
        JTPlayRegisterPlayInfo(&info);
    });
}

}  // namespace

int jt_sdk_wrapper_init(const char* json)
{
    _wrapper_init_param_ p{};
    p.json = json;
    return jt_sdk_wrapper_init_v1(&p);
}

// A null param or null json is accepted and starts the API with defaults; json that does not parse
// gives -3. The server and path settings are read before `JTNetInit`, so a bad request among them
// leaves the SDK and the player library unstarted.
int jt_sdk_wrapper_init_v1(const _wrapper_init_param_* param)
{
    try {
        std::optional<Json::Value> parsed;
        if (param && param->json) {
            parsed = jtapi::parse_json(param->json);
            if (!parsed)
                return -3;
        }
        JTNetP2PServerInfo info;
        std::memset(&info, 0, sizeof info);
        // Tracks whether `info` carries anything worth sending; while it stays false,
        // `JTNetInitP2PServerInfo` is not called at all.
        bool any = param && param->p2p_pointer[0];
        // Declared outside the parsing block because `info` and the player calls below take
        // pointers into these strings, which must still be alive then.
        std::string router, cache, library;
        if (parsed) {
            const jtapi::request r(*parsed);
            library = r.text("windows dll path");
            const std::string main_addr = r.text("vv main server addr");
            const int64_t main_port = r.integer("vv main server port");
            // The main server is taken whole or not at all: an address, a port other than 0, and a
            // text that fits its field. The sub server is looked at only once the main one was
            // accepted, and failing its own checks leaves the main one in place.
            if (!main_addr.empty() && main_port != 0 && jtapi::put_text(info.main_server_addr, sizeof info.main_server_addr, main_addr)) {
                info.main_server_port = static_cast<int32_t>(main_port);
                any = true;
                const std::string sub_addr = r.text("vv sub server addr");
                const int64_t sub_port = r.integer("vv sub server port");
                if (!sub_addr.empty() && sub_port != 0 &&
                    jtapi::put_text(info.second_server_addr, sizeof info.second_server_addr, sub_addr))
                    info.second_server_port = static_cast<int32_t>(sub_port);
            }
            if (r.text("oem type") == "tavik") {
                info.oem_type = 9;
                any = true;
            }
            if (r.text("region") == "region_us") {
                info.us_region = 1;
                any = true;
            }
            if (r.boolean("disable_tutk_p2p_mode")) {
                info.no_p2p = 1;
                any = true;
            }
            // Read raw and tested for its type, so a router or cache directory that is not a
            // string is passed over instead of failing the start.
            if (r.raw("jt iot router").isString())
                router = r.raw("jt iot router").asString();
            if (r.raw("cache_directory").isString())
                cache = r.raw("cache_directory").asString();
            any = any || !router.empty() || !cache.empty() || !library.empty();
        }
        JTNetInit();
        // The player library comes up before `configure_player` and the cache directory hand it
        // their settings.
        JTPlayInitPlayLib(4, 0, library.empty() ? nullptr : library.c_str());
        if (parsed)
            configure_player(jtapi::request(*parsed));
        if (!cache.empty()) {
            const JTPlayMoreInfo more{cache.c_str()};
            JTPlayInitMoreInfo(&more);
        }
        // A process-wide hook into the player; the uninit takes it back with nullptr before the
        // player library is released.
        wznet::set_record_frame_writer(&jtapi::player_record_writer);
        jtapi::mark_initialised();
        if (param && param->p2p_pointer[0]) {
            info.reserved_ptr[0] = param->p2p_pointer[0];
            info.reserved_ptr[1] = param->p2p_pointer[1];
        }
        info.iot_router_addr = router.empty() ? nullptr : router.c_str();
        info.cache_dir = cache.empty() ? nullptr : cache.c_str();
        info.library_path = library.empty() ? nullptr : library.c_str();
        if (any)
            JTNetInitP2PServerInfo(&info);
        return 0;
    } catch (const jtapi::bad_request&) {
        // Both handlers keep exceptions from crossing the C interface: a bad request becomes -3,
        // anything else -1.
        return -3;
    } catch (...) {
        return -1;
    }
}

int jt_sdk_wrapper_uninit(const char*)
{
    // From inside a callback the end would wait for the very thread it runs on: refused, and the
    // caller ends the API from a thread of its own.
    if (jtapi::task_link::in_delivery() || sl_task::on_pool_thread() ||
        wz::net_context_pool::instance().on_own_thread()) {
        jtapi::write_api_log("[:] call <sdk_wrapper_uninit> error:called from a callback\n");
        return -1;
    }
    try {
        // Connections stop before the SDK goes, so that no callback follows the end.
        jtapi::mark_uninitialised();
        // The state is already "ended" here, so a connection attempt that asks `ended()` during
        // the logout sees it.
        CWZDevice::logout_all();
        jtparam::ParamPageMap::release();
        wznet::set_record_frame_writer(nullptr);
        // Players ended from inside a callback finish on threads of their own and still use the
        // player library, so this wait has to come before its release.
        jtapi::task_link::wait_ended();
        JTPlayDeinitPlayLib();
        JTNetRelease();
    } catch (...) {
    }
    return 0;
}

int jt_init_log(const char* json)
{
    try {
        const auto parsed = jtapi::parse_json(json);
        if (!parsed) {
            jtapi::write_api_log("[:] call <init_log> error:jt_parse_json_error\n");
            return -3;
        }
        const jtapi::request r(*parsed);
        const std::string dir = r.text("directory");
        const uint64_t max_size = r.uint("max size");
        const std::string path = dir + "/JTNetLog.txt";
        // Rotation comes before `JTNetInitLog` is given the path, so the SDK begins with the fresh
        // file. A "max size" of 0 turns rotation off.
        jtapi::rotate(path, dir + "/JTNetLog_1.txt", max_size);
        JTNetLogParam log;
        std::memset(&log, 0, sizeof log);
        // A path longer than the field is not opened rather than cut to another file.
        jtapi::put_text(log.log_path, sizeof log.log_path, path);
        log.enable_net_err = r.boolean("enable net log");
        log.enable_login_status = r.boolean("enable main loop log");
        log.enable_p2p_status = r.boolean("enable p2p log");
        log.enable_http_status = r.boolean("enable http log");
        log.log_dir = dir.c_str();
        JTNetInitLog(&log);
        return 0;
    } catch (const jtapi::bad_request&) {
        return -3;
    } catch (...) {
        return -1;
    }
}

// The hook is set whatever the log start gave: a param with a callback but no json installs the
// callback and still returns -1. A null callback is passed on too.
int jt_init_log_ex(const init_log_ex_param* param)
{
    if (!param)
        return -1;
    const int result = param->json ? jt_init_log(param->json) : -1;
    jtapi::set_log_hook(param->callback);
    return result;
}

// The size needed includes the zero, 6 bytes for this text: a length of 6 succeeds, while 5 clears
// those five bytes and gives -6. A null buffer or a length below 1 gives -14 with nothing written.
int jt_get_sdk_version(char* buffer, int length)
{
    static const char kVersion[] = "1.6.7";
    if (!buffer || length <= 0)
        return -14;
    if (static_cast<size_t>(length) < sizeof kVersion) {
        std::memset(buffer, 0, static_cast<size_t>(length));
        return -6;
    }
    std::memcpy(buffer, kVersion, sizeof kVersion);
    return 0;
}

}  // extern "C"
