// The live preview of one channel: the device SDK's live stream fed frame by frame into a player
// instance that decodes and shows it, with its status texts, zoom reports and stream switch.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

#include <JTNet.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

namespace jtapi {

struct zoom_info;

class preview : public base_instance {
public:
    static constexpr int kKind = 6;
    preview(CWZDevice* device, void* connection, std::string log_name);
    ~preview() override;

    // 0, or -3 (bad JSON), -1 (no player, stream refused); the task is stopped on failure.
    int start(const _preview_param_& p);
    void stop() override;
    const void* get_decoded_frame() override;
    int switch_stream_type(const char* json) override;

    // The stream number of the running request (for tests of the switch).
    uint8_t stream_type() const { return request_.stream_type; }

private:
    // The user pointer of every callback is the task's link (task_link).
    static void on_frame(const void* frame, uint32_t length, void* link);
    static void on_status(uint32_t code, void* link);
    static void on_http_status(const char* text, void* link);
    static void on_player_message(unsigned int code, void* link);
    static void on_zoom(const zoom_info* info, void* link);
    static void send_status(void* link, std::string text);

    void* connection_;
    JTNetPreviewParamV1 request_{};
    std::atomic<void*> preview_{nullptr};
    uint32_t channel_ = 0;
    bool hardware_decode_off_ = false;
    // Callbacks of the start record: written before the stream starts, cleared after it ended.
    jt_json_callback status_callback_ = nullptr;
    jt_json_callback zoom_callback_ = nullptr;
    jt_preview_data_callback data_callback_ = nullptr;
    void* user_ = nullptr;
    std::mutex queue_lock_;
    std::list<void*> decoded_;  // blocks for jt_get_decoded_frame, oldest first
    int cached_decoded_frame_ = 0;
};

}  // namespace jtapi
