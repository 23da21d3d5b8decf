// The SDK's process-wide configuration record.
#pragma once

#include "JTNet.h"

#include <string>

namespace wznet {

class global_config {
public:
    static global_config& instance();

    // Stores the log directory (which ends in a separator) unless one is stored; cut to fit.
    void set_log_dir(const std::string& dir);
    const char* log_dir() const { return log_dir_; }

    void set_p2p_server_info(const JTNetP2PServerInfo& info);

    char log_dir_[256] = {};
    uint8_t many_connections = 0;
    JTNetP2PServerInfo p2p_server_info{};
    std::string iot_router_addr;
    std::string cache_dir;
    std::string library_path;

private:
    global_config() = default;
};

}  // namespace wznet
