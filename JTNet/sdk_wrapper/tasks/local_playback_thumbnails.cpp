/*
 * Opens one record file in a player instance and gives the client captured pictures and status
 * texts through a single callback. start() parses the request, opens the file, then registers the
 * player's callbacks; input_local_playback_time() then moves the position. The player's callbacks
 * carry the task's link instead of a pointer to the task, and they deliver just while started_ is
 * set. stop() closes the link before it ends the player, and start() runs it first, so a task can
 * be started again.
 */
#include "local_playback_thumbnails.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"

#include <cstring>

namespace jtapi {

namespace {

// A code outside these five cases still reaches the client, as "unknown error".
const char* thumbnail_text(uint32_t code)
{
    switch (code) {
    case 1: return "net file not enough";
    case 11: return "file play end";
    case 21: return "create decoder failed";
    case 31: return "file create failed";
    case 32: return "file write failed";
    default: return "unknown error";
    }
}

}  // namespace

local_playback_thumbnails::local_playback_thumbnails()
    : base_instance(nullptr, kKind, "local_playback_thumbnails", nullptr)
{
}

local_playback_thumbnails::~local_playback_thumbnails() { stop(); }

int local_playback_thumbnails::start(const char* json, jt_local_thumbnail_callback callback, void* user)
{
    // Ends an earlier run first, so its player and link are not overwritten and lost.
    stop();
    auto parsed = parse_json(json);
    std::string type, path, password;
    bool ok = parsed && parsed->isObject();
    if (ok) {
        try {
            request r(*parsed);
            type = r.text("picture type");
            path = r.text("file name");
            password = r.text("password");
        } catch (const bad_request&) {
            // Falls through to the same answer as text that is not a JSON object: -3, before a
            // player exists.
            ok = false;
        }
    }
    if (!ok) {
        write_api_log("[:] call <local_playback_thumbnails start> error:jt_parse_json_error\n");
        return -3;
    }
    void* play = JTPlayCreatePlayInstance(7);
    if (!play) {
        write_api_log("[:] call <local_playback_thumbnails start> result:fail\n");
        return -1;
    }
    // Stored before the file is opened: when a later step fails, started_ is still false, and this
    // handle is what makes the next stop() or the destructor clean up.
    play_handle_ = play;
    callback_ = callback;
    user_ = user;
    link_ = task_link::open(this);
    JTPlayFileListEntryV1 item{};
    // A path or password cut to its field would name another file or fail unseen.
    if (path.size() >= sizeof item.path || password.size() >= sizeof item.password ||
        path.find('\0') != std::string::npos) {
        // The >= test above keeps one byte of each field for the closing zero, which the zeroed
        // item supplies. A path exactly as long as its field is therefore refused.
        write_api_log("[:] call <local_playback_thumbnails start> result:path or password too long\n");
        return -1;
    }
    std::memcpy(item.path, path.data(), path.size());
    std::memcpy(item.password, password.data(), password.size());
    JTPlayNewOpenPlayFileListExParamV1 list{};
    list.entries = &item;
    list.count = 1;
    const int opened = JTPlayNewOpenPlayFileListExV1(play, &list);
    const char* error = nullptr;
    int result = 0;
    // Maps the player's open result to this API's codes, for example -4 to -10 for a missing
    // password. A nonzero result without a case of its own becomes -2.
    switch (opened) {
    case 0: break;
    case -2: error = "jt_file_not_found"; result = -8; break;
    case -3: error = "jt_file_access_error"; result = -9; break;
    case -4: error = "jt_need_input_password"; result = -10; break;
    case -5: error = "jt_hk_mp4_file"; result = -15; break;
    case -6: error = "jt_unknown_mp4_file"; result = -16; break;
    default: error = "jt_unknown_error"; result = -2; break;
    }
    if (error) {
        write_api_log("[:] call <local_playback_thumbnails start> error:%s\n", error);
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Set before the callbacks are registered, because on_picture and on_message drop what
        // arrives while it is false.
        started_ = true;
    }
    // Any type text other than "png", an empty one included, selects 2.
    JTPlaySetCapturePictureCallback(play, type == "png" ? 1 : 2, &local_playback_thumbnails::on_picture, link_);
    JTPlaySetCallbackMessageEx(play, &local_playback_thumbnails::on_message, link_);
    JTPlayStartPlay(play);
    write_api_log("[:] call <local_playback_thumbnails start> result:success\n");
    return 0;
}

void local_playback_thumbnails::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A start that failed after creating the player has started_ false but a handle set, so
        // both must be clear before there is nothing to do.
        if (!started_ && !play_handle_)
            return;
        started_ = false;
    }
    // The link goes first, while callback_ and user_ are still set; they are cleared after the
    // player has been handed over for its end.
    task_link::close(link_);
    link_ = nullptr;
    task_link::end_player(play_handle_.exchange(nullptr));
    callback_ = nullptr;
    user_ = nullptr;
    write_api_log("[:] call <local_playback_thumbnails stop> result:success\n");
}

int local_playback_thumbnails::input_local_playback_time(uint64_t seconds)
{
    // Read once into a local, so the test and the call below use the same handle even if stop()
    // clears the member in between.
    void* play = play_handle_;
    // The thumbnail instance reads positions on the frame-head time scale (microseconds): a
    // position in milliseconds would name a time in January 1970 and never the asked picture.
    if (!started_ || !play || seconds > UINT64_MAX / 1000000)
        return -1;
    // The limit above keeps this product within 64 bits: up to 18446744073709 seconds pass. For
    // example, 1700000000 becomes 1700000000000000.
    return JTPlaySetCurPlayedTime(play, seconds * 1000000) == 0 ? 0 : -1;
}

void local_playback_thumbnails::on_picture(const uint8_t* data, int length, uint64_t, void* link)
{
    // A negative length must not get to the cast below, where -1 would turn into 4294967295.
    if (!data || length <= 0)
        return;
    task_link::deliver(link, [&](base_instance& b) {
        auto& t = static_cast<local_playback_thumbnails&>(b);
        if (t.started_ && t.callback_)
            t.callback_(data, static_cast<uint32_t>(length), nullptr, t.user_);
    });
}

// Uses the client's picture callback with null data and length 0, which is how the client tells a
// status from a picture.
void local_playback_thumbnails::on_message(unsigned int code, void* link)
{
    task_link::deliver(link, [code](base_instance& b) {
        auto& t = static_cast<local_playback_thumbnails&>(b);
        if (!t.started_ || !t.callback_)
            return;
        // The text lives just until the callback returns, so a client that needs it longer must
        // copy it.
        const std::string text = status_json(thumbnail_text(code));
        t.callback_(nullptr, 0, text.c_str(), t.user_);
    });
}

}  // namespace jtapi
