// Two-way talk: the device SDK's talk worker carries audio frames to and from the device, a talk
// instance of the player captures and encodes the microphone (or the caller's PCM) and plays the
// device's audio; the task passes frames between them and reports status and levels as JSON.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

#include <json/json.h>

#include <atomic>
#include <string>

namespace jtapi {

// What a talk start request asks of the device SDK and the player.
struct talk_settings {
    uint8_t new_protocol = 1, full_duplex = 0, analog_audio = 0, speaker_audio = 0;
    int32_t channel = 0;
    int32_t sample_rate = 8000;
    int32_t audio_format = 1;
    int32_t echo_free = 1;
    int32_t disable_record = 0;
    int32_t player_mode = 2;
    int32_t echo_mode = 0;
    bool enable_db = false;
};
// Throws bad_request for a member of the wrong type.
talk_settings read_talk_settings(const Json::Value& request);

class talk : public base_instance {
public:
    static constexpr int kKind = 10;
    talk(CWZDevice* device, void* connection, std::string log_name);
    ~talk() override;

    // 0, or -3 (bad JSON), -1 (no player, no talk, player failure), -20 (format refused).
    int start(const char* json, jt_json_callback status, jt_talk_data_callback filter, void* audio_hook, void* user);
    void stop() override;
    int talk_send_record_data(const void* data, int length) override;

private:
    // The user pointer of every callback is the task's link (task_link).
    static void on_device_frame(const void* frame, uint32_t length, void* link);
    static void on_status(int32_t code, void* link);
    static void on_http_status(const char* json, void* link);
    static int on_microphone(int size, const uint8_t* frame, void* link);
    static void on_levels(int record_db, int play_db, void* link);
    static void report(void* link, std::string text);

    void* connection_;
    std::atomic<void*> talk_{nullptr};
    jt_json_callback status_ = nullptr;
    jt_talk_data_callback filter_ = nullptr;
    void* user_ = nullptr;
    bool enable_db_ = false;
};

}  // namespace jtapi
