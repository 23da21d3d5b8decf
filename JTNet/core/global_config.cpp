/*
 * Keeps one configuration record, built on first use, and copies callers' strings into storage of
 * its own.
 */
#include "global_config.h"

#include <cstring>

namespace wznet {

global_config& global_config::instance()
{
    static global_config config;
    return config;
}

void global_config::set_log_dir(const std::string& dir)
{
    // The first directory wins; storing an empty one leaves this byte NUL, so a later call still
    // counts.
    if (log_dir_[0] != '\0')
        return;
    // A 300-byte path keeps 255 bytes plus the NUL.
    const size_t n = std::min(dir.size(), sizeof log_dir_ - 1);
    std::memcpy(log_dir_, dir.data(), n);
    log_dir_[n] = '\0';
}

void global_config::set_p2p_server_info(const JTNetP2PServerInfo& info)
{
    p2p_server_info = info;
    if (info.iot_router_addr) {
        p2p_server_info.iot_router_addr = nullptr;
        iot_router_addr = info.iot_router_addr;
    }
    if (info.cache_dir) {
        p2p_server_info.cache_dir = nullptr;
        cache_dir = info.cache_dir;
    }
    if (info.library_path)
        library_path = info.library_path;
}

}  // namespace wznet
