// Plays one record file or a list of them from the local disk through a player instance, with
// seek, speed and key-frame steps. Without a device; a "sync play" task waits for a sync group.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

#include <list>
#include <mutex>
#include <string>

namespace jtapi {

struct zoom_info;

class local_playback : public base_instance {
public:
    static constexpr int kKind = 4;
    local_playback();
    ~local_playback() override;

    // 0, or the start's failure code (-3, -1, -2, -8 ... -22); the task is stopped on failure.
    int start(const _local_playback_param_& p);
    void stop() override;
    const void* get_decoded_frame() override;
    int seek_by_time(const char* text) override;
    int set_play_mode(const char* json) override;
    int seek_by_key_frame_index(int index) override;
    bool in_sync_playback() override { return sync_play_; }

private:
    static void on_player_message(unsigned int code, void* link);
    static void on_zoom(const zoom_info* info, void* link);

    jt_json_callback status_callback_ = nullptr;
    jt_json_callback zoom_callback_ = nullptr;
    void* spare_callback_ = nullptr;
    void* user_ = nullptr;
    bool sync_play_ = false;
    bool hardware_decode_off_ = false;
    uint32_t strategy_ = 0;
    std::mutex queue_lock_;
    std::list<void*> decoded_;
    int cached_decoded_frame_ = 0;
};

}  // namespace jtapi
