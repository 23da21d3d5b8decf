// Start-up and release of the SDK, its configuration file and log.
#include "JTNet.h"

#include "global_config.h"
#include "ini_config.h"
#include "io_context_pool.h"
#include "net_log.h"
#include "sdk_paths.h"
#include "sl_task.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kConfigPathMax = 260;
constexpr size_t kLogPathMax = 512;

}  // namespace

int JTNetInit(void)
{
    try {
        const std::string config_path = get_ios_home_path() + "/JTNet.ini";
        // Longer paths than the SDK's buffers hold are not read rather than cut to another file.
        if (config_path.size() < kConfigPathMax) {
            const std::string log_path = wznet::apply_ini_config(config_path);
            if (!log_path.empty() && log_path.size() < kLogPathMax) {
                wznet::open_net_log(log_path.c_str());
                const std::string dir = wznet::log_dir_of_log_path(log_path);
                if (!dir.empty())
                    wznet::global_config::instance().set_log_dir(dir);
            }
        }
    } catch (...) {
        // Start-up goes on without the file, as with a missing one.
    }
    wz_net_init(nullptr);
    return 1;
}

int JTNetRelease(void)
{
    // On one of the SDK's own threads (inside a callback) the release would wait for that thread.
    if (sl_task::on_pool_thread() || wz::net_context_pool::instance().on_own_thread())
        return -1;
    wznet::close_net_log();
    wz_net_uninit(nullptr);
    sl_task::release_idle_threads();
    return 0;
}

void JTNetInitLog(const JTNetLogParam* param)
{
    if (!param || wznet::net_log_is_open())
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(param) + offsetof(JTNetLogParam, enable_net_err);
    for (int i = 0; i < wznet::kLogSwitchCount; ++i)
        *wznet::log_switch(i) = bytes[i] != 0;
    const size_t path_len = strnlen(param->log_path, sizeof param->log_path);
    if (path_len > 0 && path_len < sizeof param->log_path)
        wznet::open_net_log(param->log_path);
    if (param->log_dir) {
        try {
            // Cut so that the directory and its "/" both fit the 256-character field.
            std::string dir(param->log_dir, strnlen(param->log_dir, 254));
            wznet::global_config::instance().set_log_dir(dir + "/");
        } catch (...) {
        }
    }
}

unsigned int JTNetGetLastError(void)
{
    const unsigned int err = static_cast<unsigned int>(errno);
    return (err & 0xE1010000u) ? err : 0;
}

void JTNetSetEncription(int) {}

void JTNetInitP2PServerInfo(const JTNetP2PServerInfo* info)
{
    if (!info)
        return;
    try {
        wznet::global_config::instance().set_p2p_server_info(*info);
    } catch (...) {
    }
}

int JTNetEnableTutkManyConnection(int enable)
{
    wznet::global_config::instance().many_connections = static_cast<uint8_t>(enable);
    return 0;
}
