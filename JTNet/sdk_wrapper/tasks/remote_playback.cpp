/*
 * Plays a device's recording by joining an SDK record session, which delivers frames, to a player
 * instance, which shows them. Starting parses the JSON request, sets up the player and then opens
 * the session, or leaves that to start_net for synchronous play. Seeking, stream changes and some
 * speed changes end the session and open another from the stored parameters, while the player
 * stays. SDK and player callbacks receive a task link rather than the object, and stop closes that
 * link before it ends the session and the player.
 */
#include "remote_playback.h"

#include "task_fields.h"

#include "../CWZDevice.h"
#include "../api_log.h"
#include "../json_io.h"
#include "play_texts.h"
#include "player_api.h"
#include "task_link.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace jtapi {

namespace {

// Codes 1 and 33 are handled in on_player_message before this table is asked; other codes outside
// it are reported as "unknown error".
const char* player_text(uint32_t code)
{
    switch (code) {
    case 11: return "file play end";
    case 21: return "create decoder failed";
    case 31: return "file create failed";
    case 32: return "file write failed";
    case 34: return "fisheye frame";
    case 35: return "normal frame";
    case 40: return "render picture";
    case 41: return "device lost";
    case 42: return "device reset";
    default: return "unknown error";
    }
}

const char* session_text(int32_t code)
{
    switch (code) {
    case 300: return "preivew closed";
    case 301: return "record no data";
    // A null text makes send_status_text drop the report, so the caller hears nothing of this
    // code.
    case 302: return nullptr;
    case 303: return "start open stream";
    case 304: return "open stream success";
    case 305: return "open stream failed";
    case 306: return "device playback";
    case 307: return "hdd format";
    case 308: return "not enough bandwidth";
    case 309: return "record I frame end";
    case 310: return "no authority";
    case 311: return "modify hdd";
    case 323: return "preview active failed";
    case 324: return "network frame arrieved";
    case 325: return "max playback number";
    default: return "unknown error";
    }
}

// The reverse texts are matched exactly and first; other texts go to the shared play mode table,
// and one that names no mode ends as -1 in set_play_mode.
std::optional<int> remote_mode(const std::string& text)
{
    static const struct {
        const char* text;
        int mode;
    } kReverse[] = {{"1 times reverse", 50}, {"2 times reverse", 51}, {"4 times reverse", 52},
                    {"8 times reverse", 53}, {"16 times reverse", 54}};
    for (const auto& r : kReverse)
        if (text == r.text)
            return r.mode;
    return play_mode_number(text);
}

// 'S' slow or normal, 'F' fast, 'R' reverse, 0 none.
char mode_class(int mode, uint32_t strategy)
{
    if (mode == 1 || (mode >= 4 && mode <= 7) || mode == 16)
        return 'S';
    // With strategy 2 the device code of mode 17 is 0, the same as for mode 1, so it gets no
    // class; changing between the two then keeps the session.
    if (mode == 17)
        return strategy == 2 ? 0 : 'F';
    if (mode == 18 || mode == 19)
        return 'F';
    if (mode >= 50 && mode <= 54)
        return 'R';
    return 0;
}

// The player is told the direction separately, by mode 50 in set_play_mode, so this gives just the
// speed: mode 52 becomes 17.
int player_mode(int mode)
{
    switch (mode) {
    case 50: return 1;
    case 51: return 16;
    case 52: return 17;
    case 53: return 18;
    case 54: return 19;
    default: return mode;
    }
}

JTNetRecordTime utc_record_time(uint64_t us)
{
    // Rounds to the nearest second: 1499999 microseconds give 1 and 1500000 give 2.
    const time_t s = static_cast<time_t>((us + 500000u) / 1000000u);
    std::tm tm{};
    gmtime_r(&s, &tm);
    JTNetRecordTime t{};
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint8_t>(tm.tm_mon + 1);
    t.day = static_cast<uint8_t>(tm.tm_mday);
    t.hour = static_cast<uint8_t>(tm.tm_hour);
    t.minute = static_cast<uint8_t>(tm.tm_min);
    t.second = static_cast<uint8_t>(tm.tm_sec);
    return t;
}

}  // namespace

std::optional<JTNetRecordTime> parse_record_time(const char* text)
{
    if (!text)
        return std::nullopt;
    const std::string s(text);
    const size_t d1 = s.find('-');
    // A separator that is not found passes npos down the chain, so the one test of c2 covers the
    // five of them. "2024-03-05 10:20:30" has them at 4, 7, 10, 13 and 16. The fields themselves
    // are not checked; atoi turns one without digits into 0.
    const size_t d2 = d1 == std::string::npos ? d1 : s.find('-', d1 + 1);
    const size_t sp = d2 == std::string::npos ? d2 : s.find(' ', d2 + 1);
    const size_t c1 = sp == std::string::npos ? sp : s.find(':', sp + 1);
    const size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return std::nullopt;
    auto num = [&](size_t from, size_t to) { return std::atoi(s.substr(from, to - from).c_str()); };
    JTNetRecordTime t{};
    t.year = static_cast<uint16_t>(num(0, d1));
    t.month = static_cast<uint8_t>(num(d1 + 1, d2));
    t.day = static_cast<uint8_t>(num(d2 + 1, sp));
    t.hour = static_cast<uint8_t>(num(sp + 1, c1));
    t.minute = static_cast<uint8_t>(num(c1 + 1, c2));
    t.second = static_cast<uint8_t>(num(c2 + 1, s.size()));
    return t;
}

int device_play_code(int mode, int a, uint32_t strategy, int current_code)
{
    // These two modes leave the device's speed as it is, so they take the code already in use.
    if (mode == 3 || mode == 48)
        return current_code;
    const bool s2 = strategy == 2;
    // The capability a picks the code. Mode 18 gives 4 when a is 2, or 1 under strategy 2; it
    // gives 1 when a is 1, and 0 when the device offers nothing.
    switch (mode) {
    case 17: return a == 2 ? (s2 ? 0 : 2) : a == 1 ? (s2 ? 0 : 1) : 0;
    case 18: return a == 2 ? (s2 ? 1 : 4) : a == 1 ? 1 : 0;
    case 19: return a == 2 ? (s2 ? 2 : 5) : a == 1 ? 1 : 0;
    case 50:
    case 51: return a == 2 ? 20 : 0;
    case 52: return a == 2 ? 21 : 0;
    case 53: return a == 2 ? 22 : 0;
    case 54: return a == 2 ? 23 : 0;
    default: return 0;
    }
}

bool play_change_reopens(int n, int c, int a, uint32_t strategy, int current_code)
{
    if (n == c)
        return false;
    // Both modes have the same device code, so the player alone makes this change. The test must
    // come before the class tests, which would reopen for two reverse modes when a is 2.
    if ((n == 50 && c == 51) || (n == 51 && c == 50))
        return false;
    const char cn = mode_class(n, strategy), cc = mode_class(c, strategy);
    // A change between slow, fast and reverse needs a new session if the device has any
    // capability. Within fast or reverse it does so at capability 2.
    if (a > 0 && cn && cc && cn != cc)
        return true;
    if (a == 2 && cn && cn == cc && (cn == 'R' || cn == 'F'))
        return true;
    // What is left is decided by the codes. With a of 1 and strategy 0, modes 17 and 18 both give
    // 1, so the session stays.
    return device_play_code(n, a, strategy, current_code) != device_play_code(c, a, strategy, current_code);
}

remote_playback::remote_playback(CWZDevice* device, void* connection, std::string log_name)
    : base_instance(device, kKind, "remote_playback", log_name.c_str()), connection_(connection)
{
}

// Without this the callbacks, the session and the player could outlive the task.
remote_playback::~remote_playback() { stop(); }

int remote_playback::start(const remote_playback_param& p)
{
    stop();
    // Must follow the stop above, which sets the flag; if it stayed set, adopt_session would end
    // the sessions opened later.
    stopping_ = false;
    play_mode_ = 1;
    device_code_ = 0;
    reverse_ = false;
    auto parsed = parse_json(p.json);
    if (!parsed || !parsed->isObject()) {
        write_api_log("[%s] call <remote_playback start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    std::string begin, end;
    uint32_t record_type = 0;
    uint32_t type_ex[4] = {};
    int32_t dst = 0;
    uint8_t stream = 0;
    bool hardware_off = false;
    try {
        request r(*parsed);
        channel_ = static_cast<uint32_t>(r.uint("channel"));
        hardware_off = r.boolean("disable hardware decode");
        sync_play_ = r.boolean("sync play");
        strategy_ = static_cast<uint32_t>(r.uint("strategy"));
        const std::string st = r.text("stream type");
        // Unknown or other names fall back to stream 0.
        stream = st == "sub stream" ? 1 : st == "mobile stream" ? 2 : st == "fourth stream" ? 6 : 0;
        begin = r.text("begin time");
        end = r.text("end time");
        record_type = static_cast<uint32_t>(r.uint("record type"));
        const Json::Value& ex = r.raw("record_type_ex");
        // At most four entries are taken; missing and null ones stay 0.
        if (ex.isArray())
            for (Json::ArrayIndex i = 0; i < 4 && i < ex.size(); ++i)
                type_ex[i] = ex[i].isNull() ? 0 : number_u32(ex[i]);
        const Json::Value& d = r.raw("dst flag");
        // Three states: 0 when the member is absent or null, 1 for true, and 2 for false or a
        // value of another type.
        dst = d.isNull() ? 0 : (d.isBool() && d.asBool()) ? 1 : 2;
        const Json::Value& arr = r.raw("record type arr");
        if (arr.isArray())
            record_types_ = write_compact(arr);
    } catch (const bad_request&) {
        write_api_log("[%s] call <remote_playback start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    // The request has been read in full by now, so a bad one returns before a player exists.
    status_ = p.status_callback;
    data_ = p.data_callback;
    user_ = p.user_data;
    void* play = JTPlayCreatePlayInstance(1);
    if (!play)
        return -1;
    play_handle_ = play;
    // The link must exist before the callbacks are registered, since it is what they are given to
    // find the task.
    link_ = task_link::open(this);
    _SetPlayWndParam_ wnd{};
    wnd.hardware_decode_off = hardware_off ? 1 : 0;
    wnd.text = log_name_.empty() ? nullptr : log_name_.c_str();
    wnd.value = static_cast<int32_t>(channel_);
    JTPlaySetPlayWndEx(play, p.play_wnd, &wnd);
    JTPlaySetCallbackMessageEx(play, &remote_playback::on_player_message, link_);
    if (p.draw_callback)
        JTPlayRegisterSdkwrapperDrawCallback(play, p.draw_callback, p.user_data);
    if (p.zoom_callback)
        zoom_ = p.zoom_callback;
    if (p.play_callbacks[0] || p.play_callbacks[1] || p.play_callbacks[2] || p.play_callbacks[3]) {
        many_callbacks block{};
        block.user = p.user_data;
        for (int i = 0; i < 4; ++i)
            block.callbacks[i] = p.play_callbacks[i];
        JTPlayRegisterManyCallbacks(play, &block);
    }
    // In synchronous play neither the player nor the session is started here.
    if (!sync_play_)
        JTPlayStartPlay(play);
    params_ = JTNetRecordPlayParamV2{};
    if (!begin.empty() && !end.empty()) {
        const auto b = parse_record_time(begin.c_str());
        const auto e = parse_record_time(end.c_str());
        // The player already exists at this point; stop also tests the player handle, so a later
        // stop or the destructor still ends it.
        if (!b || !e)
            return -1;
        // Seeks and reopens move begin and end, while the original pair keeps the range first
        // asked for.
        params_.begin = params_.original_begin = *b;
        params_.end = params_.original_end = *e;
    }
    params_.channel = channel_;
    params_.record_type = record_type;
    params_.data_callback = &remote_playback::on_frame;
    params_.status_callback = &remote_playback::on_status;
    params_.user = link_;
    params_.stream_type = stream;
    params_.http_status_callback = &remote_playback::on_http_status;
    std::memcpy(params_.record_type_ex, type_ex, sizeof type_ex);
    params_.dst_flag = dst;
    // The pointer leads into a member string, so it stays valid for later sessions opened from
    // these parameters, as long as the string is not changed.
    params_.record_type_list = record_types_.empty() ? nullptr : record_types_.c_str();
    {
        std::lock_guard<std::mutex> lock(lock_);
        started_ = true;  // before the session: its first reports come at once
    }
    if (sync_play_) {
        write_api_log("[%s ch:%d] call <remote_playback start> result:success\n", log_name_.c_str(),
                      static_cast<int>(channel_));
        return 0;
    }
    void* session = JTNetStartRecordPlayV2(connection_, &params_);
    session_ = session;
    device_code_ = params_.play_mode;
    write_api_log("[%s ch:%d] call <remote_playback start> result:%s\n", log_name_.c_str(), static_cast<int>(channel_),
                  session ? "success" : "fail");
    return session ? 0 : -1;
}

void remote_playback::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A second stop, or a stop before any start, ends here. The handles are tested too because
        // deactivate clears the started flag and leaves session and player in place.
        if (!started_ && !session_ && !play_handle_)
            return;
        started_ = false;
        stopping_ = true;
    }
    // Every callback reaches the task through its link: once it is closed none does, and the
    // session and the player can go.
    task_link::close(link_.exchange(nullptr));
    stop_net();
    // The exchange hands the player to one caller, so stop and the give-up message in
    // on_player_message cannot both end it.
    task_link::end_player(play_handle_.exchange(nullptr));
    sync_play_ = false;
    write_api_log("[%s ch:%d] call <remote_playback stop> result:success\n", log_name_.c_str(),
                  static_cast<int>(channel_));
}

// The order matters: the old session ends first so that it adds no more frames, the player's
// buffer is emptied, and then the callback adjusts the parameters the new session is opened with.
int remote_playback::reopen(const std::function<void()>& between)
{
    stop_net();
    void* play = play_handle_;
    JTPlayClearFrameBuffer(play);
    JTPlayClearFlagEx(play, 1);
    between();
    // The SDK gets a copy, so whatever it writes there does not reach the parameters kept for the
    // next reopen.
    JTNetRecordPlayParamV2 copy = params_;
    void* session = JTNetStartRecordPlayV2(connection_, &copy);
    adopt_session(session);
    device_code_ = params_.play_mode;
    return session ? 0 : -1;
}

void remote_playback::adopt_session(void* session)
{
    // The handle is stored before the flag is tested. A stop that comes later finds the handle;
    // one that came earlier has set the flag. The exchange in stop_net keeps the session from
    // being ended twice.
    session_ = session;
    // A stop that ran meanwhile found no session to end.
    if (stopping_)
        stop_net();
}

void remote_playback::take_time_on_screen()
{
    const uint64_t t = JTPlayGetCurPlayedTime(play_handle_);
    // A time of 0 means there is none to resume from, so the previous begin is kept.
    if (t != 0)
        params_.begin = utc_record_time(t);
}

int remote_playback::switch_stream_type(const char* json)
{
    if (!session_ || !play_handle_)
        return -1;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->isObject())
        return -3;
    std::string st;
    try {
        st = request(*parsed).text("stream type");
    } catch (const bad_request&) {
        return -3;
    }
    const uint8_t stream = st == "sub stream" ? 1 : st == "mobile stream" ? 2 : st == "fourth stream" ? 6 : 0;
    // Asking for the stream already playing succeeds without interrupting it.
    if (stream == params_.stream_type)
        return 0;
    params_.stream_type = stream;
    return reopen([this] { take_time_on_screen(); });
}

int remote_playback::seek_by_time(const char* text)
{
    if (!session_ || !play_handle_)
        return -1;
    const auto t = parse_record_time(text);
    if (!t)
        return -1;
    params_.begin = *t;
    // Playback then runs to the end of the day sought: a seek to 2024-03-05 10:00:00 ends at
    // 2024-03-05 23:59:59, whatever range was first requested.
    params_.end.hour = 23;
    params_.end.minute = 59;
    params_.end.second = 59;
    params_.end.year = t->year;
    params_.end.month = t->month;
    params_.end.day = t->day;
    // The marker is raised for this one session and put back afterwards, so a later stream change
    // does not carry it.
    const uint8_t marker = params_.first_frame_marker_b;
    const int r = reopen([&] {
        JTPlayClearTime(play_handle_);
        // Strategy 1 counts as no capability, which makes the device code 0 for modes other than 3
        // and 48.
        const int a = device() && strategy_ != 1 ? device()->get_device_playback_capability() : 0;
        // Keeps the current speed across the seek. The device code is still that of the old
        // session, as reopen updates it after this callback.
        params_.play_mode = static_cast<uint8_t>(device_play_code(play_mode_, a, strategy_, device_code_));
        params_.first_frame_marker_b = 1;
    });
    params_.first_frame_marker_b = marker;
    return r;
}

int remote_playback::set_play_mode(const char* json)
{
    void* play = play_handle_;
    if (!play)
        return -1;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->isObject())
        return -3;
    std::optional<int> mode;
    try {
        mode = remote_mode(request(*parsed).text("operation type"));
    } catch (const bad_request&) {
        return -3;
    }
    if (!mode)
        return -1;
    const int n = *mode;
    if (n >= 50 && n <= 54) {
        bool reverse_ok = false;
        if (device()) {
            login_context& c = device()->context();
            std::lock_guard<std::mutex> lock(c.mu);
            // Bit 1 of this device word tells whether reverse play is supported; without it, or
            // without a device, the request is refused with -19.
            reverse_ok = (c.dev_u32(500) >> 1) & 1;
        }
        if (!reverse_ok)
            return -19;
    }
    const int a = device() && strategy_ != 1 ? device()->get_device_playback_capability() : 0;
    // The direction is sent when it changes, then the speed. From forward, "4 times reverse" sends
    // 50 and then 17; "8 times reverse" after it sends just 18. Returning to forward sends 2
    // first, while modes 3 and 48 leave the direction alone.
    auto to_player = [&] {
        if (n >= 50 && n <= 54) {
            if (!reverse_) {
                JTPlaySetPlayModeEx(play, 50, static_cast<int>(strategy_));
                reverse_ = true;
            }
        } else if (n != 3 && n != 48 && reverse_) {
            JTPlaySetPlayModeEx(play, 2, static_cast<int>(strategy_));
            reverse_ = false;
        }
        JTPlaySetPlayModeEx(play, player_mode(n), static_cast<int>(strategy_));
    };
    if (!play_change_reopens(n, play_mode_, a, strategy_, device_code_)) {
        // Mode 3 is not remembered, so the next change is compared with the mode that was in force
        // before it.
        if (n != 3)
            play_mode_ = n;
        to_player();
        return 0;
    }
    if (n != 3)
        play_mode_ = n;
    const uint8_t marker = params_.first_frame_marker_a;
    const int r = reopen([&] {
        // The time on screen is read before the player changes mode, and the new session starts
        // from it.
        const uint64_t t = JTPlayGetCurPlayedTime(play);
        to_player();
        if (t != 0)
            params_.begin = utc_record_time(t);
        params_.play_mode = static_cast<uint8_t>(device_play_code(n, a, strategy_, device_code_));
        params_.first_frame_marker_a = 1;
    });
    params_.first_frame_marker_a = marker;
    return r;
}

int remote_playback::start_net()
{
    // Opens the session that start left out, with the parameters start prepared.
    if (!sync_play_)
        return -1;
    void* session = JTNetStartRecordPlayV2(connection_, &params_);
    adopt_session(session);
    device_code_ = params_.play_mode;
    return session ? 0 : -1;
}

int remote_playback::stop_net()
{
    // Taking the handle out in one step lets stop, a reopen and a player message call this at the
    // same time; whoever finds null does nothing.
    if (void* s = session_.exchange(nullptr))
        JTNetStopRecordPlay(&s);
    return 0;
}

void remote_playback::remove_from_device()
{
    if (device())
        device()->remote_self_from_device_list(this);
}

// Silences the task without ending it: on_frame and send_status test the flag, while the session
// and player stay until stop.
int remote_playback::deactivate()
{
    std::lock_guard<std::mutex> lock(lock_);
    started_ = false;
    return 0;
}

int remote_playback::request_more_frame()
{
    void* s = session_;
    if (!s)
        return -1;
    JTNetReqRecordData(s);
    return 0;
}

bool remote_playback::on_frame(const void* frame, uint32_t length, void* link)
{
    if (!frame || length < sizeof(__JT_FRAME_S__))
        return false;
    const auto d = task_link::enter(link);
    if (!d)
        return false;
    auto& t = static_cast<remote_playback&>(d.task());
    void* play = t.play_handle_;
    if (!t.started_ || !play)
        return false;
    // The caller's callback sees the frame first. Its result 1 passes the frame on to the player,
    // 2 makes this return false, and other values count the frame as handled without showing it.
    if (t.data_) {
        const int r = t.data_(frame, length, t.user_);
        // The callback may have stopped the task, so the link is tested again before the player is
        // used.
        if (r == 2 || !d.open())
            return false;
        if (r != 1)
            return true;
    }
    return JTPlayInputNetFrame(play, static_cast<__JT_FRAME_S__*>(const_cast<void*>(frame)), static_cast<int>(length)) != -1;
}

void remote_playback::send_status(void* link, std::string text)
{
    // One text at a time, in order, as the caller's callback expects; no lock is held meanwhile.
    task_link::deliver_serial(link, [text = std::move(text)](base_instance& b) {
        auto& t = static_cast<remote_playback&>(b);
        // Tested at delivery, so a text queued before deactivate is dropped.
        if (t.started_ && t.status_)
            t.status_(text.c_str(), t.user_);
    });
}

void remote_playback::send_status_text(void* link, const char* text)
{
    if (!text || !*text)
        return;
    // The channel is read inside the delivery, where the task is known to exist. The text is
    // captured as a bare pointer, which holds because the callers pass string literals; a
    // temporary string would not do.
    task_link::deliver(link, [link, text](base_instance& b) {
        Json::Value v(Json::objectValue);
        v["channel"] = static_cast<remote_playback&>(b).channel_;
        v["status"] = text;
        send_status(link, write_styled(v));
    });
}

void remote_playback::on_status(int32_t code, void* link) { send_status_text(link, session_text(code)); }

// The SDK's JSON goes on unchanged, without the channel and status wrapping the numbered codes
// get.
void remote_playback::on_http_status(const char* json, void* link)
{
    if (json)
        send_status(link, json);
}

void remote_playback::on_player_message(unsigned int code, void* link)
{
    // These two codes make the task act and are not reported to the caller. Code 1 asks the
    // session for more data, so the flow of frames depends on this path.
    if (code == 1 || code == 33) {
        task_link::deliver(link, [code](base_instance& b) {
            auto& t = static_cast<remote_playback&>(b);
            if (code == 1) {
                t.request_more_frame();
                return;
            }
            // The player gives the stream up: the session ends, and the player, which cannot
            // end itself on its own callback, is ended on a thread of its own.
            t.stop_net();
            task_link::end_player(t.play_handle_.exchange(nullptr));
        });
        return;
    }
    send_status_text(link, player_text(code));
}

}  // namespace jtapi
