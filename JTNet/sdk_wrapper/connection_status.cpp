// Connection status codes to compact JSON status messages, the steps after a successful login,
// and the three callbacks that a login hands to the device SDK.
#include "connection.h"

#include "api_log.h"
#include "json_io.h"

#include <cstring>

namespace connection {

using jtapi::write_api_log;

namespace {

// `clears` marks a status that drops the messages still waiting before it is queued itself.
// `mode_record` says that the callback's data is a JTNetP2PModeInfo and not text, so a wrong value
// here would make the callback misread its pointer.
struct status_name {
    uint32_t code;
    const char* name;
    bool clears;
    bool mode_record;
};

// A code that is not listed gives no status message. Several codes share a name, such as 2, 3 and
// 4 for "close", so the name alone does not tell the receiver which code came.
const status_name kStatus[] = {
    {0, "connecting", true, false},
    {2, "close", true, false},
    {3, "close", true, false},
    {4, "close", true, false},
    {101, "success", false, false},
    {102, "user logined", false, false},
    {103, "user or password error", false, false},
    {104, "user or password error", false, false},
    {106, "user no right", false, false},
    {107, "ip filter", false, false},
    {108, "max user", false, false},
    {110, "user disabled", false, false},
    {111, "force change password", false, false},
    {112, "force close brower", false, false},
    {113, "forbidden ip", false, false},
    {121, "p2p mode", true, true},
    {122, "relay mode", true, true},
    {127, "lan mode", true, true},
    {151, "success", false, false},
    {152, "success", false, false},
    {153, "login_failed_or_block", false, false},
    {154, "first_login_flag", false, false},
    {155, "illegal_param", false, false},
    {156, "none mode", true, true},
    {157, "unknown mode", true, true},
    {158, "http api version error", false, false},
    {159, "http have login", false, false},
    {160, "disable media in auto mode", false, false},
    {161, "http login 404", false, false},
    {162, "black ip", false, false},
    {163, "device reboot", false, false},
};

const status_name* find_status(uint32_t code)
{
    for (const auto& s : kStatus)
        if (s.code == code)
            return &s;
    return nullptr;
}

// The text may fill its field with no terminating zero, so the search for the end is bounded by
// the width.
std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

// Code 101 gets the address part only. The other successes add the session texts, the password
// settings and, from the HTTP callback, the two information texts.
Json::Value info_object(const login_context& ctx, uint32_t code, const char* device_info, const char* channel_info)
{
    const JTNetHttpDevInfo& h = ctx.http_info;
    Json::Value info(Json::objectValue);
    info["real_ip_or_id"] = field(h.address, sizeof h.address);
    info["real_port"] = h.requested_port;
    info["protocol"] = field(h.protocol, sizeof h.protocol);
    const std::string ip2 = field(h.actual_address2, sizeof h.actual_address2);
    // The second actual address is preferred, and the first is used when it is empty.
    info["ip"] = !ip2.empty() ? ip2 : field(h.actual_address, sizeof h.actual_address);
    info["port"] = h.actual_port;
    if (code != 101) {
        info["token"] = field(h.session_text2, sizeof h.session_text2);
        info["cookie"] = field(h.session_text1, sizeof h.session_text1);
        info["is_https"] = static_cast<int8_t>(h.https);
        info["password_enc"] = static_cast<int8_t>(h.password_enc);
        const std::string user = field(h.default_username, sizeof h.default_username);
        if (!user.empty())
            info["username"] = user;
        info["support_recover_password"] = static_cast<int8_t>(h.support_recover_password);
        info["use_recover_password"] = static_cast<int8_t>(h.use_recover_password);
        info["activation_pwd"] = h.activation_pwd != 0;
        info["syn_activation_pwd_enable"] = h.syn_activation_pwd_enable != 0;
        if (device_info)
            info["device_info"] = device_info;
        if (channel_info)
            info["channel_info"] = channel_info;
    }
    return info;
}

bool holds_address(const JTNetHttpDevInfo& h)
{
    return h.actual_address[0] != '\0' || h.actual_address2[0] != '\0';
}

std::shared_ptr<login_context> hold(void* user)
{
    // A device object destroyed from inside a callback stays alive until the callback ends.
    return user ? static_cast<login_context*>(user)->weak_from_this().lock() : nullptr;
}

}  // namespace

void send_simple(login_context& ctx, uint32_t main_type, uint32_t sub_type)
{
    // Without a connection the command is dropped silently; callers get no result either way.
    if (!ctx.connection)
        return;
    JTNetSimpleCmdParam cmd{};
    cmd.main_type = main_type;
    cmd.sub_type = static_cast<uint16_t>(sub_type);
    JTNetSimpleCmd(ctx.connection, &cmd);
}

// Starts a login from a blank state: what an earlier login left in these tables is cleared before
// anything is read, so a failure leaves zeros and not old values. It must run before
// process_status looks at http_info or the device class.
bool login_step(login_context& ctx, bool auto_requests)
{
    ctx.dev_info.fill(0);
    std::memset(&ctx.http_info, 0, sizeof ctx.http_info);
    ctx.all_status_report.fill(0);
    ctx.online_state.fill(0);
    ctx.online_state_ex.fill(0);
    std::memset(ctx.http_channel_table.data(), 0, sizeof ctx.http_channel_table);
    ctx.video_loss_state.fill(0);
    ctx.http_ability_table.fill(0);
    if (!ctx.connection || !JTNetGetDevInfo(ctx.connection, ctx.dev_info.data(), static_cast<uint32_t>(ctx.dev_info.size()))) {
        // Cleared again because the failed call may have written part of the buffer. With
        // http_info also zero, the caller adds no "info" to its message.
        ctx.dev_info.fill(0);
        return false;
    }
    std::memset(ctx.alarm_state.data(), 0, sizeof ctx.alarm_state);
    // The sent copy is filled with 0xFF where the current state gets zeros, so the two differ
    // right after a login.
    std::memset(ctx.alarm_state_sent.data(), 0xFF, sizeof ctx.alarm_state_sent);
    ctx.motion_via_record = ctx.io_via_record = ctx.pir_via_record = false;
    bool hold_back = false;
    if (auto_requests && !ctx.no_auto_requests) {
        const int cls = ctx.device_class();
        // These classes are asked for channel status, and their status messages wait for the
        // report. Class 4 sends only the 610 request and nothing waits.
        if (cls == 3 || cls == 6) {
            send_simple(ctx, 890, 611);
            send_simple(ctx, 890, 610);
            hold_back = true;
        } else if (cls == 4) {
            send_simple(ctx, 890, 610);
        }
        if ((ctx.dev_u32(228) >> 22) & 1) {
            send_simple(ctx, 890, 612);
            send_simple(ctx, 890, 613);
        }
    }
    // A failure here does not fail the login: the record is zeroed and the hold-back answer
    // stands.
    if (!JTNetGetHttpDevInfo(ctx.connection, &ctx.http_info, sizeof ctx.http_info))
        std::memset(&ctx.http_info, 0, sizeof ctx.http_info);
    return hold_back;
}

// Builds the list and the log text in one pass. The values are logged without separators, so 1, 1,
// 0 appears as {110}. The log line is written even when there is nothing to queue.
void send_channel_status_ex(login_context& ctx, const int32_t* values, int count)
{
    Json::Value list(Json::arrayValue);
    std::string summary = "{";
    for (int i = 0; i < count; ++i) {
        Json::Value item(Json::objectValue);
        item["online"] = values[i];
        list.append(item);
        summary += std::to_string(values[i]);
    }
    summary += "}";
    write_api_log("[%s] ===channel_status:%s\n", ctx.log_name.c_str(), summary.c_str());
    if (!list.empty() && ctx.alarm_callback)
        ctx.queue_alarm("JTSDKChannelStatusEx", jtapi::write_styled(list));
}

// Works in a fixed order: login steps first, since they fill http_info and the device class used
// further down, then the message, then queueing it or holding it back, and last the channel
// tables. It only queues; the callbacks deliver after releasing the lock.
void process_status(login_context& ctx, uint32_t code, const JTNetP2PModeInfo* mode, const char* text, bool http,
                    const char* device_info, const char* channel_info)
{
    // Returning here skips the login steps too, so this path reads the device information only
    // when a status callback is set.
    if (!ctx.logged_in || !ctx.status_callback)
        return;
    const status_name* s = find_status(code);
    bool hold_back = false;
    // The mode chosen here later decides how has_ability answers: 3 uses the binary records, 1 and
    // 2 the HTTP table.
    if (code == 101) {
        ctx.login_mode = 3;
        hold_back = login_step(ctx, true);
    } else if (code == 151 || code == 152) {
        ctx.login_mode = code == 151 ? 2 : 1;
        login_step(ctx, false);
    } else if (code == 154 && ctx.connection) {
        // Only the HTTP record is refreshed for this code; the other login tables and the mode
        // stay as they are.
        if (!JTNetGetHttpDevInfo(ctx.connection, &ctx.http_info, sizeof ctx.http_info))
            std::memset(&ctx.http_info, 0, sizeof ctx.http_info);
    }
    if (!s)
        return;
    Json::Value msg(Json::objectValue);
    msg["status"] = s->name;
    if (s->mode_record && mode) {
        // The three ids go out together as soon as one of them is not zero, so a zero among them
        // can be a real part of the message.
        if (mode->vid || mode->pid || mode->gid) {
            msg["vid"] = mode->vid;
            msg["pid"] = mode->pid;
            msg["gid"] = mode->gid;
        }
        if (mode->regions_list)
            msg["regions_list"] = mode->regions_list;
        if (mode->current_region)
            msg["current_region"] = mode->current_region;
    } else if ((code == 2 || code == 3 || code == 4) && !http && text) {
        // Why the connection closed, when the device SDK names it ("peer_key_changed": the
        // device's certificate is not the one pinned for it; "pin_not_stored": a first key that
        // the pin file could not keep).
        msg["reason"] = text;
    } else if (!s->mode_record && !http && text) {
        msg["http_body"] = text;
    }
    // Without an actual address the "info" member is left out, and the two HTTP texts are not
    // parsed either.
    if ((code == 101 || code == 151 || code == 152 || code == 154) && holds_address(ctx.http_info)) {
        msg["info"] = info_object(ctx, code, http ? device_info : nullptr, http ? channel_info : nullptr);
        // Both texts are parsed before the online values are taken from http_channel_table below;
        // login_step has zeroed that table for codes 151 and 152.
        if (code != 101 && http && device_info)
            parse_http_report(ctx, 65500, device_info, std::strlen(device_info));
        if (code != 101 && http && channel_info)
            parse_http_report(ctx, 65501, channel_info, std::strlen(channel_info));
    }
    const std::string out = jtapi::write_compact(msg);
    // Clearing comes before the test below, so a status such as "close" is queued at once and not
    // behind the messages it has just discarded.
    if (s->clears)
        ctx.pending_status.clear();
    // Once one message waits, later ones join it to keep their order. A 101 on a class 3 device
    // starts the list, and a 102 that follows is put behind it.
    if (hold_back || !ctx.pending_status.empty()) {
        ctx.pending_status.push_back(out);
    } else {
        ctx.queue_status(out);
        if (http && channel_info) {
            // The values array has kMaxChannels entries, so table_channels must not give more than
            // that.
            const int n = jtapi::table_channels(ctx.channel_count());
            int32_t values[jtapi::kMaxChannels];
            for (int i = 0; i < n; ++i)
                values[i] = ctx.http_channel_table[static_cast<size_t>(i)].online;
            send_channel_status_ex(ctx, values, n);
        }
    }
    const int cls = ctx.device_class();
    // Classes other than 3 and 6 do not wait for a channel report: their channels are marked
    // online right after the login, in both tables, and announced in both message forms.
    if (code == 101 && ctx.alarm_callback && cls != 3 && cls != 6) {
        const int n = jtapi::table_channels(ctx.channel_count());
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < n; ++i) {
            ctx.online_state[static_cast<size_t>(i)] = 1;
            Json::Value item(Json::objectValue);
            item["online"] = true;
            list.append(item);
        }
        if (!list.empty())
            ctx.queue_alarm("WZSDKChannelStatus", jtapi::write_styled(list));
        for (int i = 0; i < n; ++i)
            ctx.online_state_ex[static_cast<size_t>(i)] = 1;
        send_channel_status_ex(ctx, ctx.online_state_ex.data(), n);
    }
}

// The table decides what `data` points to: a mode record or text. For an unlisted code it is
// passed on as text, but process_status returns before using it.
void WZNetConnectionCallbackFun(uint32_t code, void* data, void* user)
{
    try {
        auto ctx = hold(user);
        if (!ctx)
            return;
        {
            const auto lock = ctx->lock_for_report();
            const status_name* s = find_status(code);
            const bool mode = s && s->mode_record;
            process_status(*ctx, code, mode ? static_cast<const JTNetP2PModeInfo*>(data) : nullptr,
                           mode ? nullptr : static_cast<const char*>(data), false, nullptr, nullptr);
        }
        // Delivery happens outside the scope of the lock, so a caller's callback does not run
        // while the context is locked.
        jtapi::flush_outbox(*ctx);
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

void WZNetHttpConnectionCallbackFun(uint32_t code, const char* device_info, const char* channel_info, void* user)
{
    try {
        auto ctx = hold(user);
        if (!ctx)
            return;
        {
            const auto lock = ctx->lock_for_report();
            // The mode and text arguments are null here; the HTTP flag makes process_status use
            // the two information texts, each of which may be null.
            process_status(*ctx, code, nullptr, nullptr, true, device_info, channel_info);
        }
        jtapi::flush_outbox(*ctx);
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

// Turns a report into queued JSON when an alarm callback is set, then hands the unchanged bytes to
// the raw callback. Either callback works without the other.
void WZNetAlarmRptCallbackFun(uint16_t type, void* data, uint32_t length, void* user)
{
    try {
        auto ctx = hold(user);
        if (!ctx)
            return;
        jt_raw_alarm_callback raw = nullptr;
        void* raw_user = nullptr;
        {
            const auto lock = ctx->lock_for_report();
            if (ctx->logged_in && ctx->alarm_callback) {
                const auto* bytes = static_cast<const uint8_t*>(data);
                // These three types carry text with an explicit length, and type 65503 carries
                // text that is forwarded unparsed, up to its first zero or its length. The rest go
                // to the binary converter.
                if (type == 65500 || type == 65501 || type == 65502) {
                    if (bytes)
                        parse_http_report(*ctx, type, reinterpret_cast<const char*>(bytes), length);
                } else if (type == 65503) {
                    if (bytes)
                        ctx->queue_alarm("WZSDKSwitchAlarmStatusEx",
                                         std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length)));
                } else {
                    // Null data is passed with length 0, whatever length the caller gave.
                    convert_alarm_report(*ctx, type, bytes, bytes ? length : 0);
                }
            }
            // The raw callback and its user pointer are copied under the lock, so the call below
            // uses a matching pair without holding it.
            if (ctx->logged_in) {
                raw = ctx->raw_alarm_callback;
                raw_user = ctx->user;
            }
        }
        jtapi::flush_outbox(*ctx);
        // The login is checked again because a callback run by the flush, or another thread, may
        // have ended it in the meantime.
        if (raw && ctx->logged_in)
            raw(type, data, length, raw_user);
    } catch (...) {
        // Nothing may escape into the device SDK's thread.
    }
}

}  // namespace connection
