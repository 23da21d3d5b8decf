// The JSON texts of a login over the HTTP API: device information (65500), channel information
// (65501) and events (65502). Members of an unexpected type are treated as absent.
#include "connection.h"

#include "api_log.h"
#include "json_io.h"

#include <cstring>

namespace connection {

using namespace jtapi;

namespace {

// The position in this list is the ability's offset inside a channel's group of eight flags, so
// reordering it moves the flags that set_abilities writes.
const char* const kAbilities[8] = {"Mainstream", "Substream", "Mobilestream", "TalkHalf",
                                   "TalkFull",   "Ptz",       "NewPtz",       "Fisheye"};

// Looks a key up without throwing or inserting: a missing key, or a parent that is not an object,
// gives the shared null value, so lookups can be chained. The result refers into `v` and lives no
// longer than it does.
const Json::Value& member(const Json::Value& v, const char* key)
{
    static const Json::Value null;
    if (!v.isObject())
        return null;
    const Json::Value* m = v.find(key, key + std::strlen(key));
    return m ? *m : null;
}

// True also for a key whose value is null or of an unexpected type. The isObject test comes first
// because jsoncpp's isMember does not accept arrays or scalars.
bool present(const Json::Value& v, const char* key) { return v.isObject() && v.isMember(key); }

// An absent or non-string member gives the same empty text, so callers that must tell the two
// apart ask `present` first.
std::string text_of(const Json::Value& v, const char* key)
{
    const Json::Value& m = member(v, key);
    return m.isString() ? m.asString() : std::string();
}

bool bool_of(const Json::Value& v, const char* key)
{
    const Json::Value& m = member(v, key);
    return m.isBool() && m.asBool();
}

// Gives 1 for online, 3 for asleep, 0 for offline, and -1 for any other text, including the empty
// one of a missing member.
int32_t online_value(const std::string& text)
{
    if (text == "Online")
        return 1;
    if (text == "Sleep")
        return 3;
    if (text == "Offline")
        return 0;
    return -1;
}

// Only raises flags: an ability missing from a later list keeps its earlier 1, and unknown names
// are skipped.
void set_abilities(login_context& ctx, int channel, const Json::Value& list)
{
    if (!list.isArray() || channel < 0 || channel >= kMaxChannels)
        return;
    for (const auto& a : list) {
        if (!a.isString())
            continue;
        // Entries 0 to 5 come ahead of the per-channel groups. "Ptz" (k = 5) on channel 2 sets
        // entry 6 + 8 * 2 + 5 = 27.
        for (int k = 0; k < 8; ++k)
            if (a.asString() == kAbilities[k])
                ctx.http_ability_table[6 + 8 * static_cast<size_t>(channel) + static_cast<size_t>(k)] = 1;
    }
}

// Maps a subtype name to its alarm index, or -1 if unknown. Both report forms share the first
// list; "cd", "qd", "lpd", "rsd" and "ad" count only in an "alarm_state" list, and "pd_vd" only in
// an "int_alarm". Names are compared whole, so "pd_vd" never matches "pd".
int subtype_value(const std::string& s, bool from_alarm_state)
{
    static const struct {
        const char* name;
        int value;
    } common[] = {{"video_tamper", av_vt}, {"sod", av_smart_sod}, {"lcd", av_smart_lcd}, {"pid", av_smart_pid},
                  {"pd", av_smart_pd},     {"fd", av_smart_fd},   {"sound", av_sound},   {"cc", av_smart_cc}},
      state_only[] = {{"cd", av_cd}, {"qd", av_qd}, {"lpd", av_lpd}, {"rsd", av_rsd}, {"ad", av_ad}};
    for (const auto& e : common)
        if (s == e.name)
            return e.value;
    if (from_alarm_state) {
        for (const auto& e : state_only)
            if (s == e.name)
                return e.value;
    } else if (s == "pd_vd") {
        return av_pvd;
    }
    return -1;
}

// Fills the device-wide entries at the front of the ability table. Entries 2, 3 and 5 are
// rewritten by each report, so a missing member clears them, while the talk entries 0 and 1 are
// only ever set.
void device_information(login_context& ctx, const Json::Value& d)
{
    auto& t = ctx.http_ability_table;
    t[2] = bool_of(d, "support_playback_new_rec_detail");
    t[3] = bool_of(d, "support_playback_new_rec_file_download");
    const Json::Value& ai = member(d, "device_preview_AI_item");
    // Either the explicit flag or a non-empty AI item list is enough to set this entry.
    t[5] = bool_of(d, "support_ai_pic_report") || (!ai.isNull() && !ai.empty()) ? 1 : 0;
    if (present(d, "talkback")) {
        const std::string talk = text_of(d, "talkback");
        if (talk == "TalkHalf")
            t[0] = 1;
        else if (talk == "TalkFull")
            t[1] = 1;
    }
}

// The position in "items" is the channel number: the first item fills channel 0, and items from
// kMaxChannels on are ignored. Event reports are later matched to channels by the names stored
// here.
void channel_information(login_context& ctx, const Json::Value& d)
{
    const Json::Value& items = member(member(d, "channel_param"), "items");
    if (!items.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < items.size() && i < static_cast<Json::ArrayIndex>(kMaxChannels); ++i) {
        const Json::Value& e = items[i];
        http_channel& ch = ctx.http_channel_table[i];
        const Json::Value& name = member(e, "channel");
        if (name.isString()) {
            // Zeroing the field and copying at most its size less one keeps the name terminated
            // and leaves no tail of a longer old name. An item without a string name keeps the old
            // one.
            std::memset(ch.name, 0, sizeof ch.name);
            const std::string n = name.asString();
            std::memcpy(ch.name, n.data(), std::min<size_t>(n.size(), sizeof ch.name - 1));
        }
        ch.online = online_value(text_of(e, "connect_status"));
        set_abilities(ctx, static_cast<int>(i), member(e, "ability"));
    }
}

// Applies every entry to the context's tables first and notifies the client afterwards, so one
// report causes at most one channel message and one alarm message.
void events(login_context& ctx, const Json::Value& d)
{
    const Json::Value& alarms = member(d, "alarm_list");
    const bool with_error = present(d, "error_code") && present(d, "reason");
    if (!(alarms.isArray() && !alarms.empty()) && !with_error)
        return;
    bool channels_changed = false, alarms_changed = false;
    if (alarms.isArray()) {
        for (const auto& entry : alarms) {
            if (entry.empty())
                continue;
            const Json::Value& sys = member(entry, "system_alarm");
            if (sys.isArray()) {
                for (const auto& e : sys) {
                    if (e.empty())
                        continue;
                    const bool ok = text_of(member(e, "hdd"), "hdd_alarm_type") == "OK";
                    // Disk state is kept under channel 0. Anything but "OK", a missing type
                    // included, counts as 2, and the last entry decides.
                    ctx.alarm_state[0].value[av_hdd] = ok ? 0 : 2;
                }
            }
            const Json::Value& chans = member(entry, "channel_alarm");
            if (!chans.isArray())
                continue;
            for (Json::ArrayIndex i = 0; i < chans.size() && i < static_cast<Json::ArrayIndex>(kMaxChannels); ++i) {
                const Json::Value& e = chans[i];
                if (e.empty())
                    continue;
                // An entry without a channel name resolves to channel 0; one with an unknown name
                // gives -1 and is skipped.
                const int c = find_http_channel(ctx, text_of(e, "channel"));
                if (c < 0)
                    continue;
                ChnAlarmState& st = ctx.alarm_state[static_cast<size_t>(c)];
                if (present(e, "camera_connect_status")) {
                    const Json::Value& cs = member(e, "camera_connect_status");
                    if (present(cs, "connect_status")) {
                        ctx.http_channel_table[static_cast<size_t>(c)].online = online_value(text_of(cs, "connect_status"));
                        channels_changed = true;
                    }
                    set_abilities(ctx, c, member(cs, "ability"));
                }
                if (present(e, "record_flag")) {
                    const Json::Value& rf = member(e, "record_flag");
                    const struct {
                        const char* key;
                        int value;
                    } flags[] = {{"m", av_motion}, {"i", av_io}, {"p", av_pir}, {"s", av_smart},
                                 {"h", av_hdd},    {"c", av_lens_cover}};
                    // An absent key gives 0, the text "R" gives 2 and any other value 1. So {"m":
                    // "R", "i": "N"} sets motion to 2, I/O to 1 and the other four to 0.
                    for (const auto& f : flags)
                        st.value[f.value] = !present(rf, f.key) ? 0 : text_of(rf, f.key) == "R" ? 2 : 1;
                    st.value[av_record] = present(rf, "r") ? 2 : 0;
                    alarms_changed = true;
                }
                if (present(e, "alarm_state")) {
                    // The list is a full state: the whole index range is cleared first, so a
                    // subtype no longer listed drops back to 0.
                    for (int k = av_smart_lcd; k <= av_ad; ++k)
                        st.value[k] = 0;
                    const Json::Value& list = member(e, "alarm_state");
                    if (list.isArray()) {
                        for (const auto& a : list) {
                            if (!member(a, "int_subtype").isString())
                                continue;
                            const int k = subtype_value(text_of(a, "int_subtype"), true);
                            if (k >= 0)
                                st.value[k] = 1;
                        }
                    }
                    alarms_changed = true;
                }
                if (present(e, "int_alarm")) {
                    const Json::Value& ia = member(e, "int_alarm");
                    // Clears a range ending at av_smart_cc, not at av_ad as above, then sets the
                    // one subtype the entry carries.
                    for (int k = av_smart_lcd; k <= av_smart_cc; ++k)
                        st.value[k] = 0;
                    if (member(ia, "int_subtype").isString()) {
                        const int k = subtype_value(text_of(ia, "int_subtype"), false);
                        if (k >= 0)
                            st.value[k] = bool_of(ia, "alarm_val") ? 1 : 0;
                    }
                    alarms_changed = true;
                }
                if (present(e, "videoloss")) {
                    // Comes after "camera_connect_status", so when an entry has both, this value
                    // is the one that stays.
                    ctx.http_channel_table[static_cast<size_t>(c)].online = bool_of(e, "videoloss") ? 0 : 1;
                    channels_changed = true;
                }
            }
        }
    }
    if (channels_changed) {
        // The message carries the online values of all channels in use, not just the changed ones.
        const int n = table_channels(ctx.channel_count());
        int32_t values[kMaxChannels];
        for (int i = 0; i < n; ++i)
            values[i] = ctx.http_channel_table[static_cast<size_t>(i)].online;
        send_channel_status_ex(ctx, values, n);
    }
    // An error is sent even when no alarm value changed, and it replaces the plain alarm message.
    // "type" is optional and goes out empty when absent.
    if (with_error) {
        const std::string code = text_of(d, "error_code"), reason = text_of(d, "reason"), type = text_of(d, "type");
        send_alarm_status(ctx, &code, &reason, &type);
    } else if (alarms_changed) {
        send_alarm_status(ctx);
    }
}

}  // namespace

int find_http_channel(login_context& ctx, const std::string& name)
{
    if (name.empty())
        return 0;
    const int n = table_channels(ctx.channel_count());
    for (int i = 0; i < n; ++i) {
        const http_channel& ch = ctx.http_channel_table[static_cast<size_t>(i)];
        // The length is bounded by the field, so a name that fills it without a terminator is not
        // read past its end. With duplicate names the lowest channel wins.
        if (name == std::string(ch.name, strnlen(ch.name, sizeof ch.name)))
            return i;
    }
    return -1;
}

// Entry point for report texts; other types are turned away before any parsing, and text that does
// not parse changes nothing.
void parse_http_report(login_context& ctx, uint16_t type, const char* text, size_t length)
{
    if (type != 65500 && type != 65501 && type != 65502)
        return;
    // The text ends at its first zero byte or at `length`, whichever comes first, so trailing
    // padding does not reach the parser.
    const auto root = parse_json(text, strnlen(text, length));
    if (!root)
        return;
    const Json::Value& d = member(*root, "data");
    if (type == 65500)
        device_information(ctx, d);
    else if (type == 65501)
        channel_information(ctx, d);
    else
        events(ctx, d);
}

}  // namespace connection
