// The player's process-wide settings, set by the library start-up entry points before instances
// are created.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace jtplay {

class global_config {
public:
    static global_config& instance();

    int32_t render_type = 0;
    std::string text0;
    std::string aec_model1;
    std::string aec_model2;
    std::string aec_key;
    int32_t near_volume = 1;
    uint8_t hardware_render = 0;
    uint8_t flag2 = 0;
    std::string more_info;
    // The overlay view's fish-eye layout store, guarded by fisheye_mutex.
    std::mutex fisheye_mutex;
    std::string fisheye_layout;
    std::map<std::string, std::string> fisheye_map;
};

}  // namespace jtplay
