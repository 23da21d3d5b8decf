/*
 * Runs a two-way talk by joining two independent workers, the device SDK's talk and a player
 * instance. Device frames enter at on_device_frame, pass the caller's optional filter and go to
 * the player; microphone frames leave the player at on_microphone and go to the device. Status and
 * level reports reach the caller as JSON, one at a time. Callbacks carry the task's link instead
 * of its address, so stop closes the link first and then ends the two workers. The handles are
 * atomic because callbacks read them while start and stop change them.
 */
#include "talk.h"

#include "task_fields.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"

#include <JTNet.h>
#include <talk/DualTalk.h>

#include <cstdio>

namespace jtapi {

// Turns the request into flags for both sides: new_protocol to speaker_audio go to the device,
// player_mode, echo_free and echo_mode to the player. The fields are read before the mode is
// looked at, so one of the wrong type throws in any mode.
talk_settings read_talk_settings(const Json::Value& v)
{
    request r(v);
    talk_settings s;
    s.enable_db = r.boolean("enable db");
    const bool aec = r.boolean("enable aec");
    const bool jt_aec = r.boolean("enable jt aec");
    s.disable_record = r.boolean("disable record") ? 1 : 0;
    s.channel = static_cast<int32_t>(r.uint("channel"));
    const std::string mode = r.text("talk mode");
    const int64_t rate = r.integer("sample rate");
    // A rate of 0 becomes 8000; another value is taken as given.
    s.sample_rate = rate == 0 ? 8000 : static_cast<int32_t>(rate);
    const std::string format = r.text("audio format");
    if (format == "aac lc")
        s.audio_format = 10;
    else if (format == "g726 asf 40")
        s.audio_format = 39;
    else if (format == "g726 asf 32" || format == "g726 asf")
        s.audio_format = 38;
    else if (format == "g726 asf 24")
        s.audio_format = 37;
    else if (format == "g726 asf 16")
        s.audio_format = 36;
    else
        s.audio_format = 1;
    const bool other = mode == "full duplex" || mode == "old mode" || mode == "analogue audio" || mode == "speaker audio";
    // echo_free stays 1 here even with echo cancelling on, unlike the modes below, and both
    // switches lead to echo_mode 1.
    if (!other) {  // half duplex, unknown or absent
        s.new_protocol = 1;
        s.echo_free = 1;
        s.player_mode = 2;
        s.echo_mode = (aec || jt_aec) ? 1 : 0;
        return s;
    }
    // "old mode" matches none of these tests, so its four device flags are all 0 and only
    // player_mode tells it from half duplex on the player's side.
    s.new_protocol = mode == "full duplex" ? 1 : 0;
    s.full_duplex = mode == "full duplex" ? 1 : 0;
    s.analog_audio = mode == "analogue audio" ? 1 : 0;
    s.speaker_audio = mode == "speaker audio" ? 1 : 0;
    s.echo_free = (aec || jt_aec) ? 0 : 1;
    s.player_mode = 1;
    // "enable jt aec" wins over "enable aec": both on gives echo_free 0 and echo_mode 2, "enable
    // aec" alone gives 0 and 1, neither gives 1 and 0.
    s.echo_mode = jt_aec ? 2 : aec ? 1 : 0;
    return s;
}

talk::talk(CWZDevice* device, void* connection, std::string log_name)
    : base_instance(device, kKind, "talk", log_name.c_str()), connection_(connection)
{
}

talk::~talk() { stop(); }

// Stops a running talk first, even if the new request then proves bad. The order after that is
// player, link, device talk, player callbacks, player talk, so each stage finds what it needs from
// the one before.
int talk::start(const char* json, jt_json_callback status, jt_talk_data_callback filter, void* audio_hook, void* user)
{
    stop();
    auto parsed = parse_json(json);
    talk_settings s;
    bool ok = parsed && parsed->isObject();
    if (ok) {
        try {
            s = read_talk_settings(*parsed);
        } catch (const bad_request&) {
            ok = false;
        }
    }
    if (!ok) {
        write_api_log("[%s] call <talk start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    void* play = JTPlayCreatePlayInstance(3);
    if (!play)
        return -1;
    play_handle_ = play;
    status_ = status;
    filter_ = filter;
    user_ = user;
    link_ = task_link::open(this);
    many_callbacks block{};
    block.user = user;
    block.callbacks[3] = audio_hook;  // the block's fifth pointer: the audio hook
    JTPlayRegisterManyCallbacks(play, &block);
    enable_db_ = s.enable_db;

    JTNetDualtalkParam p{};
    p.data_callback = &talk::on_device_frame;
    p.user = link_;
    p.new_protocol = s.new_protocol;
    p.full_duplex = s.full_duplex;
    p.analog_audio = s.analog_audio;
    p.channel = s.channel;
    p.status_callback = &talk::on_status;
    p.http_status_callback = &talk::on_http_status;
    p.speaker_audio = s.speaker_audio;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Set before the device talk starts, since its callbacks may come before
        // JTNetStartDualtalk returns and are dropped while started_ is false.
        started_ = true;
    }
    void* handle = JTNetStartDualtalk(connection_, &p);
    talk_ = handle;
    // The player and the link made above stay for the next stop, which goes ahead because
    // play_handle_ is still set.
    if (!handle) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            started_ = false;
        }
        write_api_log("[%s] call <talk start> result:fail\n", log_name_.c_str());
        return -1;
    }
    // Registered once talk_ holds the device handle, because on_microphone drops frames without
    // one.
    JTPlayRegisterSetDualCallback(play, &talk::on_microphone, link_);
    JTPlayRegisterSetAudioDbCallback(play, &talk::on_levels, link_);
    AudioTalkConfig_Ex c{};
    c.sample_rate = s.sample_rate;
    c.bits = 16;
    c.codec = s.audio_format;
    c.reserved0 = s.echo_free;
    c.external_source = s.disable_record;
    c.talk_mode = s.player_mode;
    c.echo_selector = s.echo_mode;
    const int r = JTPlayStartDualTalk_V1(play, &c);
    write_api_log("[%s] call <talk start> result:%s\n", log_name_.c_str(), r == 0 ? "success" : "fail");
    if (r == 0)
        return 0;
    // Undoes both sides. The player's -4 becomes -20 for the caller, its other failures -1.
    stop();
    return r == -4 ? -20 : -1;
}

void talk::stop()
{
    {
        // Calling stop again is harmless: with no flag and no handles it returns here. The lock is
        // not held during the teardown, and the exchanges below give each handle to one caller if
        // two stops overlap.
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !talk_ && !play_handle_)
            return;
        started_ = false;
    }
    // Every callback reaches the task through its link: once it is closed none does. The device
    // SDK's talk ends before the player's.
    task_link::close(link_.exchange(nullptr));
    if (void* h = talk_.exchange(nullptr))
        JTNetStopDualtalk(&h);
    if (void* play = play_handle_.exchange(nullptr)) {
        // When the caller stops the talk from inside a callback, end_player ends the instance on
        // another thread, as it cannot end itself on its own callback thread.
        if (task_link::in_delivery()) {
            task_link::end_player(play);
        } else {
            JTPlayStopDualTalk(play);
            JTPlayDestroyPlayInstance(play);
        }
    }
    status_ = nullptr;
    filter_ = nullptr;
    user_ = nullptr;
    enable_db_ = false;
    write_api_log("[%s] call <talk stop> result:success\n", log_name_.c_str());
}

// Needs the device talk as well as the player; 0 means the data was handed to the player, not that
// it was sent.
int talk::talk_send_record_data(const void* data, int length)
{
    void* play = play_handle_;
    if (!talk_ || !data || !play || length <= 0)
        return -1;
    JTPlaySendDualTalkData(play, static_cast<const uint8_t*>(data), length);
    return 0;
}

void talk::on_device_frame(const void* frame, uint32_t length, void* link)
{
    if (!frame || length < sizeof(__JT_FRAME_S__))
        return;
    // d keeps the delivery open until this function returns, so the task can be used throughout.
    const auto d = task_link::enter(link);
    if (!d)
        return;
    auto& t = static_cast<talk&>(d.task());
    void* play = t.play_handle_;
    if (!t.started_ || !play)
        return;
    // Only a filter result of 1 lets the frame through. The filter may itself stop the talk, which
    // leaves play stale, so the link is checked again after it.
    if (t.filter_ && (t.filter_(frame, length, t.user_) != 1 || !d.open()))
        return;
    JTPlayInputNetFrame(play, static_cast<__JT_FRAME_S__*>(const_cast<void*>(frame)), static_cast<int>(length));
}

void talk::report(void* link, std::string text)
{
    // One report at a time, in order, as the caller's callback expects; no lock is held meanwhile.
    task_link::deliver_serial(link, [text = std::move(text)](base_instance& b) {
        auto& t = static_cast<talk&>(b);
        if (t.started_ && t.status_)
            t.status_(text.c_str(), t.user_);
    });
}

// Codes other than 350 are dropped without a report.
void talk::on_status(int32_t code, void* link)
{
    if (code == 350)
        report(link, status_json("talk close"));
}

void talk::on_http_status(const char* json, void* link)
{
    if (json)
        report(link, json);
}

int talk::on_microphone(int size, const uint8_t* frame, void* link)
{
    // Capturing by reference is enough here because deliver runs the function before it returns;
    // the queued reports must own their text.
    task_link::deliver(link, [&](base_instance& b) {
        auto& t = static_cast<talk&>(b);
        void* h = t.talk_;
        if (t.started_ && h && frame && size >= static_cast<int>(sizeof(__JT_FRAME_S__)))
            JTNetSendDualtalkData(h, frame);
    });
    return 0;
}

void talk::on_levels(int record_db, int play_db, void* link)
{
    char text[64];
    // Two 11-character numbers such as -2147483648 make 50 characters, so 64 bytes hold any pair.
    std::snprintf(text, sizeof text, "{\"record db\": %d, \"play db\": %d}", record_db, play_db);
    task_link::deliver_serial(link, [text = std::string(text)](base_instance& b) {
        auto& t = static_cast<talk&>(b);
        if (t.started_ && t.enable_db_ && t.status_)
            t.status_(text.c_str(), t.user_);
    });
}

}  // namespace jtapi
