// Thumbnails of a local record file: the player's thumbnail instance seeks to each time the
// client names and hands the captured picture's bytes to the client.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

namespace jtapi {

class local_playback_thumbnails : public base_instance {
public:
    static constexpr int kKind = 5;
    local_playback_thumbnails();
    ~local_playback_thumbnails() override;

    // 0, or -3, -1, -1 (path or password too long), -8 ... -16, -2.
    int start(const char* json, jt_local_thumbnail_callback callback, void* user);
    void stop() override;
    int input_local_playback_time(uint64_t seconds) override;

private:
    static void on_picture(const uint8_t* data, int length, uint64_t time, void* link);
    static void on_message(unsigned int code, void* link);

    jt_local_thumbnail_callback callback_ = nullptr;
    void* user_ = nullptr;
};

}  // namespace jtapi
