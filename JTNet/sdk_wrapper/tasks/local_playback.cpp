/*
 * Plays local record files through the player library. start() builds a file list from the JSON
 * request, opens it in a new player, registers the callbacks the caller supplied and begins
 * playing unless the task is to play in sync. Player messages and zoom changes return through a
 * task_link and are turned into text for the caller. The seek and mode calls work on the player
 * handle, which is null while nothing is open. stop() ends link and player and frees the decoded
 * blocks still queued.
 */
#include "local_playback.h"

#include "task_fields.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace jtapi {

namespace {

// Copies text into a fixed field with its zero; false when it does not fit (a cut path or
// password would name another file or fail in a way the caller cannot see).
bool fits_into(char* field, size_t width, const std::string& text)
{
    // The width includes the closing zero, so a field of 8 takes 7 characters. Text with a zero
    // inside is refused too, as the player would see only the part before it.
    if (text.size() >= width || text.find('\0') != std::string::npos)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// Maps the player's open result to the API's answer and a log text, which is null only for
// success. The numbers differ on the two sides: the player's -2 becomes -8, while -1 or any other
// unlisted value becomes -2.
int open_answer(int player, const char** log_text)
{
    switch (player) {
    case 0: *log_text = nullptr; return 0;
    case -2: *log_text = "jt_file_not_found"; return -8;
    case -3: *log_text = "jt_file_access_error"; return -9;
    case -4: *log_text = "jt_need_input_password"; return -10;
    case -5: *log_text = "jt_hk_mp4_file"; return -15;
    case -6: *log_text = "jt_unknown_mp4_file"; return -16;
    case -7: *log_text = "jt_decode_failed"; return -21;
    case -8: *log_text = "jt_frame_check_crc_failed"; return -22;
    default: *log_text = "jt_unknown_error"; return -2;
    }
}

}  // namespace

local_playback::local_playback() : base_instance(nullptr, kKind, "local_playback", nullptr) {}

local_playback::~local_playback() { stop(); }

// Answers -3 for unreadable JSON, -1 for a path or password that does not fit, a missing player or
// an empty list, and otherwise the result of opening the files.
int local_playback::start(const _local_playback_param_& p)
{
    stop();
    auto parsed = parse_json(p.json);
    if (!parsed || !parsed->isObject()) {
        write_api_log("[:] call <local_playback start> error:jt_parse_json_error\n");
        return -3;
    }
    std::vector<JTPlayFileListEntryV1> items;
    uint32_t channel = 0;
    try {
        request r(*parsed);
        channel = static_cast<uint32_t>(r.uint("channel"));
        cached_decoded_frame_ = static_cast<int>(r.integer("cached decoded frame"));
        hardware_decode_off_ = r.boolean("disable hardware decode");
        sync_play_ = r.boolean("sync play");
        strategy_ = static_cast<uint32_t>(r.uint("strategy"));
        const std::string password = r.text("password");
        // Adds one file under the shared password. On false the list is unchanged.
        auto add = [&](const std::string& path, uint64_t begin, uint64_t end, int64_t index) {
            JTPlayFileListEntryV1 e{};
            if (!fits_into(e.path, sizeof e.path, path) || !fits_into(e.password, sizeof e.password, password))
                return false;
            e.start_time = begin;
            e.end_time = end;
            e.segment = static_cast<int32_t>(index);
            items.push_back(e);
            return true;
        };
        const std::string name = r.text("file name");
        bool ok = true;
        // A "file name" takes precedence: "file list" is then not read, and the single entry gets
        // 0 for both begin and end time.
        if (!name.empty()) {
            ok = add(name, 0, 0, r.integer("comv_index"));
        } else {
            const Json::Value& list = r.raw("file list");
            if (list.isArray())
                for (const auto& item : list) {
                    if (!item.isObject())
                        throw bad_request("file list item");
                    request f(item);
                    // After the first entry that does not fit, no further one is added, but the
                    // loop still checks the rest: a later item that is not an object turns the
                    // answer from -1 into -3.
                    ok = ok && add(f.text("path"), f.uint("begin time"), f.uint("end time"), f.integer("comv_index"));
                }
        }
        if (!ok) {
            write_api_log("[:] call <local_playback start> result:path or password too long\n");
            return -1;
        }
    } catch (const bad_request&) {
        write_api_log("[:] call <local_playback start> error:jt_parse_json_error\n");
        return -3;
    }
    void* play = JTPlayCreatePlayInstance(0);
    if (!play) {
        write_api_log("[:] call <local_playback start> result:fail\n");
        return -1;
    }
    // Stored before the steps that can still fail, because stop() goes by this handle: the player
    // and link of a start that fails further down are released by the next start, stop or
    // destructor.
    play_handle_ = play;
    status_callback_ = p.status_callback;
    spare_callback_ = p.spare_callback;
    user_ = p.user_data;
    link_ = task_link::open(this);
    _SetPlayWndParam_ wnd{};
    wnd.hardware_decode_off = hardware_decode_off_ ? 1 : 0;
    wnd.value = static_cast<int32_t>(channel);
    JTPlaySetPlayWndEx(play, p.play_wnd, &wnd);
    if (items.empty()) {
        write_api_log("[:] call <local_playback start> result:\"file list\" is empty\n");
        return -1;
    }
    // The list only points at the entries in items, which must not grow or go away before the open
    // call returns.
    JTPlayNewOpenPlayFileListExParamV1 list{};
    list.entries = items.data();
    list.count = static_cast<int32_t>(items.size());
    const char* log_text = nullptr;
    const int result = open_answer(JTPlayNewOpenPlayFileListExV1(play, &list), &log_text);
    if (result != 0) {
        write_api_log("[:] call <local_playback start> error:%s\n", log_text);
        return result;
    }
    // The player gets the link rather than the task's address, and on_player_message reaches the
    // task through it.
    JTPlaySetCallbackMessageEx(play, &local_playback::on_player_message, link_);
    if (p.draw_callback)
        JTPlayRegisterSdkwrapperDrawCallback(play, p.draw_callback, p.user_data);
    if (p.zoom_callback) {
        // Set before the registration, since on_zoom drops what arrives while this is null.
        zoom_callback_ = p.zoom_callback;
        // The cast to a plain pointer removes the type check: a change to on_zoom's parameters
        // would still compile here but no longer match the player's call.
        JTPlayZoomCallbackParam z{reinterpret_cast<void*>(&local_playback::on_zoom), link_};
        JTPlaySetZoomCallback(play, &z);
    }
    // One callback is enough to register the block; the unset ones go along as null.
    if (p.play_callbacks[0] || p.play_callbacks[1] || p.play_callbacks[2] || p.play_callbacks[3]) {
        many_callbacks block{};
        block.user = p.user_data;
        for (int i = 0; i < 4; ++i)
            block.callbacks[i] = p.play_callbacks[i];
        JTPlayRegisterManyCallbacks(play, &block);
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Set before playing begins, because messages that arrive while it is false are not passed
        // to the caller.
        started_ = true;
    }
    // With "sync play" the files are opened and the callbacks set, but playing is left to be
    // started elsewhere.
    if (!sync_play_)
        JTPlayStartPlay(play);
    write_api_log("[:] call <local_playback start> result:success\n");
    return 0;
}

void local_playback::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A start that failed after creating its player has started_ false but a handle, so both
        // are checked; with neither there is nothing to release.
        if (!started_ && !play_handle_)
            return;
        started_ = false;
    }
    // The link is closed before the player ends and before the callbacks are cleared, as the
    // deliveries through it read those fields.
    task_link::close(link_);
    link_ = nullptr;
    // The exchange empties the member before the player is ended, so a seek or mode call that
    // comes later finds null and answers -1.
    task_link::end_player(play_handle_.exchange(nullptr));
    status_callback_ = nullptr;
    zoom_callback_ = nullptr;
    spare_callback_ = nullptr;
    user_ = nullptr;
    sync_play_ = false;
    // The queue has a lock of its own, shared with get_decoded_frame. Its blocks are released with
    // free, so whatever fills the queue must allocate them with malloc.
    std::lock_guard<std::mutex> lock(queue_lock_);
    for (void* block : decoded_)
        std::free(block);
    decoded_.clear();
    cached_decoded_frame_ = 0;
    write_api_log("[:] call <local_playback stop> result:success\n");
}

// Hands out the oldest queued block, or null when there is none. The block leaves the queue, so
// stop() no longer frees it and the caller owns it.
const void* local_playback::get_decoded_frame()
{
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (decoded_.empty())
        return nullptr;
    void* block = decoded_.front();
    decoded_.pop_front();
    return block;
}

// -1 stands for no open player, a text that is no valid time, and a seek the player refuses alike.
int local_playback::seek_by_time(const char* text)
{
    void* play = play_handle_;
    if (!play)
        return -1;
    const auto us = utc_text_to_microseconds(text);
    if (!us)
        return -1;
    return JTPlaySetCurPlayedTimeEX(play, *us) == 0 ? 0 : -1;
}

// -3 for JSON that cannot be read, -1 without a player or for an unknown operation type. The
// player's own result is not looked at, so 0 means only that the mode was passed on.
int local_playback::set_play_mode(const char* json)
{
    void* play = play_handle_;
    if (!play)
        return -1;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->isObject())
        return -3;
    std::optional<int> mode;
    try {
        mode = play_mode_number(request(*parsed).text("operation type"));
    } catch (const bad_request&) {
        return -3;
    }
    if (!mode)
        return -1;
    // The strategy is the one given to the last start, not part of this request.
    JTPlaySetPlayModeEx(play, *mode, static_cast<int>(strategy_));
    return 0;
}

int local_playback::seek_by_key_frame_index(int index)
{
    void* play = play_handle_;
    if (!play)
        return -1;
    return JTPlaySeekByKeyFrameIndex(play, index) == 0 ? 0 : -1;
}

void local_playback::on_player_message(unsigned int code, void* link)
{
    task_link::deliver(link, [code](base_instance& b) {
        auto& t = static_cast<local_playback&>(b);
        if (!t.started_ || !t.status_callback_)
            return;
        const std::string text = status_json(local_playback_text(code));
        // The text lives only until the callback returns, so a caller that needs it longer has to
        // copy it.
        t.status_callback_(text.c_str(), t.user_);
    });
}

void local_playback::on_zoom(const zoom_info* info, void* link)
{
    if (!info)
        return;
    task_link::deliver(link, [info](base_instance& b) {
        auto& t = static_cast<local_playback&>(b);
        if (t.started_ && t.zoom_callback_) {
            const std::string text = zoom_text(*info);
            t.zoom_callback_(text.c_str(), t.user_);
        }
    });
}

}  // namespace jtapi
