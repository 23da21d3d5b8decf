/*
 * Shows one channel live: the device stream's frames go through on_frame() into a player instance,
 * and statuses, player messages and zoom reports go out to the client's callbacks. start() sets up
 * the player completely before it requests the stream, and stop() takes both down after closing
 * the link they share. The stream request is kept as a member, so switch_stream_type() can change
 * one field and start again on the same player. The callbacks check started_ before they touch the
 * client.
 */
#include "preview.h"

#include "task_fields.h"

#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"

#include <cstdlib>
#include <cstring>

namespace jtapi {

preview::preview(CWZDevice* device, void* connection, std::string log_name)
    : base_instance(device, kKind, "preview", log_name.c_str()), connection_(connection)
{
}

preview::~preview() { stop(); }

int preview::start(const _preview_param_& p)
{
    stop();
    auto parsed = parse_json(p.json);
    if (!parsed || !parsed->isObject()) {
        write_api_log("[%s] call <preview start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    // The fields are read before the player is created, so a bad one can return -3 with nothing to
    // release.
    uint8_t stream = 0;
    bool auto_connect = false;
    try {
        request r(*parsed);
        channel_ = static_cast<uint32_t>(r.uint("channel"));
        cached_decoded_frame_ = static_cast<int>(r.integer("cached decoded frame"));
        hardware_decode_off_ = r.boolean("disable hardware decode");
        stream = stream_number(r.text("stream type"));
        auto_connect = r.boolean("auto connect");
    } catch (const bad_request&) {
        write_api_log("[%s] call <preview start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    void* play = JTPlayCreatePlayInstance(2);
    if (!play)
        return -1;
    play_handle_ = play;
    status_callback_ = p.status_callback;
    data_callback_ = p.data_callback;
    user_ = p.user_data;
    // Must exist before the registrations below, which hand it to the player as their user
    // pointer.
    link_ = task_link::open(this);

    _SetPlayWndParam_ wnd{};
    wnd.hardware_decode_off = hardware_decode_off_ ? 1 : 0;
    wnd.text = log_name_.empty() ? nullptr : log_name_.c_str();
    wnd.value = static_cast<int32_t>(channel_);
    // A client that takes the pictures through picture_callback gets no window, even if it named
    // one.
    JTPlaySetPlayWndEx(play, p.picture_callback ? nullptr : p.play_wnd, &wnd);
    JTPlaySetCallbackMessageEx(play, &preview::on_player_message, link_);
    JTPlaySetCushionRange(play, 1, 200);
    if (p.draw_callback)
        JTPlayRegisterSdkwrapperDrawCallback(play, p.draw_callback, p.user_data);
    if (p.zoom_callback) {
        zoom_callback_ = p.zoom_callback;
        JTPlayZoomCallbackParam z{reinterpret_cast<void*>(&preview::on_zoom), link_};
        JTPlaySetZoomCallback(play, &z);
    }
    // The bitmap alone is reason enough to register: pc.callback is then null and just the bitmap
    // fields are filled.
    if (p.picture_callback || (p.bmp_data && p.bmp_size > 0)) {
        PictureCallbackParam pc{};
        pc.callback = reinterpret_cast<jt_picture_callback>(p.picture_callback);
        pc.user = p.user_data;
        if (p.bmp_data && p.bmp_size > 0) {
            pc.bmp = static_cast<const uint8_t*>(p.bmp_data);
            pc.bmp_size = static_cast<uint32_t>(p.bmp_size);
        }
        JTPlayRegisterPictureCallback(play, &pc);
    }
    // One callback of the four is enough to register the block; unset ones are passed as null.
    if (p.play_callbacks[0] || p.play_callbacks[1] || p.play_callbacks[2] || p.play_callbacks[3]) {
        many_callbacks block{};
        block.user = p.user_data;
        for (int i = 0; i < 4; ++i)
            block.callbacks[i] = p.play_callbacks[i];
        JTPlayRegisterManyCallbacks(play, &block);
    }
    // The player runs before the stream is requested, so the first frames already find it started.
    JTPlayStartPlay(play);

    request_ = JTNetPreviewParamV1{};
    request_.channel = channel_;
    request_.stream_type = stream;
    request_.auto_reconnect = auto_connect ? 1 : 0;
    request_.frame_callback = &preview::on_frame;
    request_.user = link_;
    request_.status_callback = &preview::on_status;
    request_.status_text_callback = &preview::on_http_status;
    {
        std::lock_guard<std::mutex> lock(lock_);
        started_ = true;  // before the stream: its first statuses come at once
    }
    void* handle = JTNetStartPreviewV1(connection_, &request_);
    preview_ = handle;
    write_api_log("[%s ch:%d] call <preview start> result:%s\n", log_name_.c_str(), static_cast<int>(channel_),
                  handle ? "success" : "fail");
    // The player and link already exist here, so a refused stream needs the full stop(), not a
    // plain return.
    if (!handle) {
        stop();
        return -1;
    }
    return 0;
}

void preview::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Any one of the three is enough to go on, so a half-finished start is taken down as well.
        if (!started_ && !preview_ && !play_handle_)
            return;
        started_ = false;
    }
    // Every callback reaches the task through its link: once it is closed none does, and the
    // stream and the player can go.
    task_link::close(link_.exchange(nullptr));
    // The exchange makes sure one caller gets the handle, since switch_stream_type() takes it the
    // same way.
    if (void* h = preview_.exchange(nullptr))
        JTNetStopPreview(connection_, &h);
    task_link::end_player(play_handle_.exchange(nullptr));
    status_callback_ = nullptr;
    zoom_callback_ = nullptr;
    data_callback_ = nullptr;
    user_ = nullptr;
    std::lock_guard<std::mutex> lock(queue_lock_);
    // Blocks still queued belong to the task and are released with free, so whatever fills the
    // queue must allocate them with malloc.
    for (void* block : decoded_)
        std::free(block);
    decoded_.clear();
    cached_decoded_frame_ = 0;
    write_api_log("[%s ch:%d] call <preview stop> result:success\n", log_name_.c_str(), static_cast<int>(channel_));
}

// Hands out the oldest block, or null when none waits. The block leaves the queue, so stop() no
// longer frees it.
const void* preview::get_decoded_frame()
{
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (decoded_.empty())
        return nullptr;
    void* block = decoded_.front();
    decoded_.pop_front();
    return block;
}

int preview::switch_stream_type(const char* json)
{
    void* play = play_handle_;
    if (!preview_ || !play)
        return -1;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->isObject())
        return -3;
    uint8_t stream = 0;
    try {
        stream = stream_number(request(*parsed).text("stream type"));
    } catch (const bad_request&) {
        return -3;
    }
    // Asking for the running stream succeeds without a restart, so the picture is not interrupted.
    if (stream == request_.stream_type)
        return 0;
    // Changed before the restart and not set back if it fails. After a failure preview_ is null,
    // so further switches return -1 until a new start().
    request_.stream_type = stream;
    if (void* h = preview_.exchange(nullptr))
        JTNetStopPreview(connection_, &h);
    // Drops buffered frames of the old stream before the new one feeds the same player.
    JTPlayClearFrameBuffer(play);
    JTPlayClearFlagEx(play, 1);
    void* handle = JTNetStartPreviewV1(connection_, &request_);
    preview_ = handle;
    return handle ? 0 : -1;
}

void preview::on_frame(const void* frame, uint32_t length, void* link)
{
    // Shorter than a frame head: nothing the player could read.
    if (!frame || length < sizeof(__JT_FRAME_S__))
        return;
    const auto d = task_link::enter(link);
    if (!d)
        return;
    auto& t = static_cast<preview&>(d.task());
    void* play = t.play_handle_;
    if (!t.started_ || !play)
        return;
    // The client sees the frame first, and just an answer of 1 lets it go on to the player. The
    // link is asked again because the client may have stopped the task inside its callback, and
    // play would then be stale.
    if (t.data_callback_ && (t.data_callback_(frame, length, t.user_) != 1 || !d.open()))
        return;
    JTPlayInputNetFrame(play, static_cast<__JT_FRAME_S__*>(const_cast<void*>(frame)), static_cast<int>(length));
}

// Takes the text by value and moves it into the delivery, so it does not depend on the buffer the
// caller was given.
void preview::send_status(void* link, std::string text)
{
    // One text at a time, in order, as the caller's callback expects; no lock is held meanwhile.
    task_link::deliver_serial(link, [text = std::move(text)](base_instance& b) {
        auto& t = static_cast<preview&>(b);
        if (t.started_ && t.status_callback_)
            t.status_callback_(text.c_str(), t.user_);
    });
}

void preview::on_status(uint32_t code, void* link)
{
    // Unlisted codes are dropped: 202 sends "open stream success", 205 sends nothing.
    if (const char* text = preview_status_text(code))
        send_status(link, status_json(text));
}

void preview::on_http_status(const char* text, void* link)
{
    // Passed on as it came, without the {"status": ...} wrapping of the other two senders.
    if (text)
        send_status(link, text);
}

void preview::on_player_message(unsigned int code, void* link)
{
    // Unlike a device status, an unlisted player code is sent too, as "unknown error".
    send_status(link, status_json(preview_player_text(code)));
}

void preview::on_zoom(const zoom_info* info, void* link)
{
    if (!info)
        return;
    task_link::deliver(link, [info](base_instance& b) {
        auto& t = static_cast<preview&>(b);
        if (t.started_ && t.zoom_callback_) {
            const std::string text = zoom_text(*info);
            t.zoom_callback_(text.c_str(), t.user_);
        }
    });
}

}  // namespace jtapi
