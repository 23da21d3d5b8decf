// Plays back a recorded time range of one channel: a record play session of the device SDK feeds
// a player instance; switch, seek and play-mode changes reopen the session from the picture on
// screen when the device has to know about them.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

#include <JTNet.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace jtapi {

// "Y-M-D h:m:s" read piece by piece with atoi; nothing without the five separators.
std::optional<JTNetRecordTime> parse_record_time(const char* text);
// The device's play mode code of a player mode, for speed capability a and the strategy.
int device_play_code(int mode, int a, uint32_t strategy, int current_code);
// Whether a change from mode c to mode n reopens the session.
bool play_change_reopens(int n, int c, int a, uint32_t strategy, int current_code);

class remote_playback : public base_instance {
public:
    static constexpr int kKind = 7;
    remote_playback(CWZDevice* device, void* connection, std::string log_name);
    ~remote_playback() override;

    // 0, or -3 (bad JSON), -1 (no player, a range that does not parse, no session).
    int start(const remote_playback_param& p);
    void stop() override;
    int switch_stream_type(const char* json) override;
    int seek_by_time(const char* text) override;
    int set_play_mode(const char* json) override;
    int start_net() override;
    int stop_net() override;
    bool in_sync_playback() override { return sync_play_; }
    void remove_from_device() override;
    int deactivate() override;
    int request_more_frame() override;

    const JTNetRecordPlayParamV2& params() const { return params_; }

private:
    // The user pointer of every callback is the task's link (task_link).
    static bool on_frame(const void* frame, uint32_t length, void* link);
    static void on_status(int32_t code, void* link);
    static void on_http_status(const char* json, void* link);
    static void on_player_message(unsigned int code, void* link);
    static void send_status(void* link, std::string text);
    // {"channel", "status": text}; nothing for an empty text.
    static void send_status_text(void* link, const char* text);
    // Stops the session, clears the player's input, runs `between`, opens a new session.
    int reopen(const std::function<void()>& between);
    // Keeps a session just opened, or ends it when the task stopped meanwhile.
    void adopt_session(void* session);
    void take_time_on_screen();

    void* connection_;
    JTNetRecordPlayParamV2 params_{};
    std::string record_types_;
    int play_mode_ = 1;
    int device_code_ = 0;
    std::atomic<void*> session_{nullptr};
    std::atomic<bool> stopping_{false};  // from the stop on; a start clears it
    uint32_t channel_ = 0;
    jt_json_callback status_ = nullptr;
    jt_json_callback zoom_ = nullptr;
    jt_preview_data_callback data_ = nullptr;
    void* user_ = nullptr;
    std::atomic<bool> sync_play_{false};
    bool reverse_ = false;
    uint32_t strategy_ = 0;
};

}  // namespace jtapi
