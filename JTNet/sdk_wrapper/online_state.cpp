// Which channels are online: "WZSDKChannelStatus" (true/false) and "JTSDKChannelStatusEx"
// (0 offline, 1 online, 3 asleep), kept current from the private-protocol reports.
#include "connection.h"

#include "json_io.h"
#include "msg_types.h"

#include <cstring>
#include <vector>

namespace connection {

using wznet::kReportDevStatReport;
using wznet::kReportRemoteChStatusReq;
using wznet::kReportVLossAlarm;

using namespace jtapi;

namespace {

// The states that count as a present camera. channel_online_value() further splits off 3 and 6,
// which can mean asleep.
bool camera_state(int32_t s) { return s == 2 || s == 3 || s == 6; }

// An entry carries no channel number, its position is the channel, so offline channels have to be
// listed too. With no channels or before the login is complete nothing is queued, but the stored
// states remain.
void send_online_list(login_context& ctx, int n)
{
    Json::Value list(Json::arrayValue);
    for (int c = 0; c < n; ++c) {
        Json::Value o(Json::objectValue);
        o["online"] = ctx.online_state[static_cast<size_t>(c)] != 0;
        list.append(o);
    }
    if (!list.empty() && ctx.logged_in)
        ctx.queue_alarm("WZSDKChannelStatus", write_styled(list));
}

}  // namespace

// Keeps online_state, the plain true/false table, from two report types. It queues its message
// instead of calling out, so the caller holds `mu` and flushes later.
void update_online_state(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length)
{
    const int n = table_channels(ctx.channel_count());
    if (type == kReportVLossAlarm) {
        // A short or absent report is padded with zeros, which leaves the mask bits of the missing
        // part clear and those channels untouched; a longer one is cut at 616 bytes.
        std::vector<uint8_t> rec(616, 0);
        if (data)
            std::memcpy(rec.data(), data, std::min<size_t>(length, rec.size()));
        const record_view r(rec.data(), rec.size());
        bool changed = false;
        for (int c = 0; c < n; ++c) {
            // The mask word at 0 serves channels 0 to 31 and the words from 28 serve the rest.
            // Channel 40 gives (40 - 32) / 32 = 0 and bit 8: mask bit 8 of the word at 28, loss
            // bit 8 of the word at 60.
            const bool in_mask = c < 32 ? (r.u32(0) >> c) & 1
                                        : (c - 32) / 32 < 8 && ((r.u32(28 + 4 * static_cast<size_t>((c - 32) / 32)) >> ((c - 32) % 32)) & 1);
            if (!in_mask)
                continue;
            const bool lost = c < 32 ? (r.u32(4) >> c) & 1
                                     : (r.u32(60 + 4 * static_cast<size_t>((c - 32) / 32)) >> ((c - 32) % 32)) & 1;
            ctx.online_state[static_cast<size_t>(c)] = lost ? 0 : 1;
            changed = true;
        }
        if (changed)
            send_online_list(ctx, n);
    } else if (type == kReportRemoteChStatusReq && ctx.chn_status) {
        const int m = std::min<int>(n, static_cast<int>(ctx.chn_status->size()));
        for (int c = 0; c < m; ++c) {
            const record_view r((*ctx.chn_status)[static_cast<size_t>(c)].bytes, kChnStatusSize);
            ctx.online_state[static_cast<size_t>(c)] = r.i8(36) == 2 && r.i8(41) != 1 ? 1 : 0;
        }
        send_online_list(ctx, m);
    }
}

// Turns a reported camera state into 0, 1 or 3. The checks run in order of precedence: device
// class, lost video, the sleep bit, then the plain state.
int32_t channel_online_value(login_context& ctx, int c, int32_t s)
{
    if (c < 0 || c >= kMaxChannels)
        return 0;
    // True for classes 0 and 4 only, as 0xB tests bits 0, 1 and 3; these keep the stored value and
    // ignore `s`.
    if ((ctx.device_class() & 0xB) == 0)
        return ctx.online_state_ex[static_cast<size_t>(c)];
    if (camera_state(s) && c < ctx.analog_channel_count() && ctx.video_loss_state[static_cast<size_t>(c)] != 0)
        return 0;
    if (ctx.chn_status && static_cast<size_t>(c) < ctx.chn_status->size() && c < ctx.channel_count()) {
        const record_view r((*ctx.chn_status)[static_cast<size_t>(c)].bytes, kChnStatusSize);
        // With this bit set, states 3 and 6 give 3 (asleep) and state 2 gives 0; with it clear,
        // all three give 1.
        if ((r.u32(52) >> 25) & 1)
            return (s == 3 || s == 6) ? 3 : 0;
    }
    return camera_state(s) ? 1 : 0;
}

void update_online_state_ex(login_context& ctx, uint16_t type, const Json::Value& v)
{
    const int cls = ctx.device_class();
    if (type == kReportVLossAlarm) {
        bool changed = false;
        if (v.isArray()) {
            for (const auto& e : v) {
                const int32_t ch = member_i32(e, "ch");
                const int32_t state = member_i32(e, "state");
                if (ch < 0 || ch >= kMaxChannels)
                    continue;
                ctx.video_loss_state[static_cast<size_t>(ch)] = static_cast<uint32_t>(state);
                // Other classes only record the loss here, for channel_online_value() to use on a
                // later report, and send nothing now.
                if (cls == 6 && ch < ctx.analog_channel_count()) {
                    ctx.online_state_ex[static_cast<size_t>(ch)] = state == 0 ? 1 : 0;
                    changed = true;
                }
            }
        }
        if (!changed)
            return;
    } else if (type == kReportDevStatReport) {
        const Json::Value& src = ctx.alarm_channels_flag() ? v : v["Data"];
        const int32_t ch = member_i32(src, "Channel");
        const int32_t state = member_i32(src, "Status");
        if (ch == -1 || state == -1)
            return;
        if (ch >= 0 && ch < kMaxChannels)
            ctx.online_state_ex[static_cast<size_t>(ch)] = channel_online_value(ctx, ch, state);
    } else if (type == kReportRemoteChStatusReq && (cls == 3 || cls == 6) && v.isArray() && !v.empty()) {
        for (Json::ArrayIndex i = 0; i < v.size() && i < static_cast<Json::ArrayIndex>(kMaxChannels); ++i) {
            // Stored before the next line, because channel_online_value() reads this channel's
            // loss state.
            ctx.video_loss_state[i] = static_cast<uint32_t>(member_i32(v[i], "VLossState"));
            ctx.online_state_ex[i] = channel_online_value(ctx, static_cast<int>(i), member_i32(v[i], "CurChnState"));
        }
    } else {
        return;
    }
    // Sends the whole table, not just the channels that changed.
    if (ctx.alarm_callback)
        send_channel_status_ex(ctx, ctx.online_state_ex.data(), table_channels(ctx.channel_count()));
}

}  // namespace connection
