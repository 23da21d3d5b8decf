// The running alarm values of every channel and the change list sent after each report.
#include "connection.h"

#include "json_io.h"
#include "msg_types.h"

namespace connection {

using wznet::kReportAlarmIntManage;
using wznet::kReportDevAllStatusReq;
using wznet::kReportHddStatusReport;
using wznet::kReportIntelIpcPeaAlarm;
using wznet::kReportIntelIpcPeaAreaAlarm;
using wznet::kReportIoAlarm;
using wznet::kReportIpcOscAlarm;
using wznet::kReportMotionAlarm;
using wznet::kReportPirAlarm;
using wznet::kReportRecordStatusReport;
using wznet::kReportVideoHideAlarm;

using namespace jtapi;

namespace {

// Reads one number of an array member and gives 0 for a missing member, a wrong type or an index
// out of range, so short reports count as "nothing set".
uint32_t element_u32(const Json::Value& v, const char* key, int index)
{
    // Looking up a key in an array value is an error in jsoncpp, hence the test before the lookup.
    if (!v.isObject())
        return 0;
    const Json::Value& a = v[key];
    if (!a.isArray() || index < 0 || static_cast<Json::ArrayIndex>(index) >= a.size())
        return 0;
    return number_u32(a[static_cast<Json::ArrayIndex>(index)]);
}

// Bit c of a status field of the all-status report, with its "Ext" array past channel 31.
bool status_bit(const Json::Value& v, const char* key, const char* ext, int c)
{
    // Channel 40 is bit 8 of element 0 of the "Ext" array, as that array starts again at channel
    // 32.
    if (c < 32)
        return (member_u32(v, key) >> c) & 1;
    return (element_u32(v, ext, (c - 32) / 32) >> ((c - 32) % 32)) & 1;
}

// The types of channels 0 to 31 are a flat array; later ones come in rows of 32. Channel 70 is row
// 38 / 32 = 1, place 38 % 32 = 6.
uint32_t record_type_of(const Json::Value& v, int c)
{
    if (c < 32)
        return element_u32(v, "RecordAllStatus", c);
    const Json::Value& rows = v["RecordAllStatusExt"];
    const int row = (c - 32) / 32;
    if (!rows.isArray() || static_cast<Json::ArrayIndex>(row) >= rows.size())
        return 0;
    // Wrapping the row in an object lets element_u32 do the type and range checks, so a row that
    // is not an array reads as 0.
    Json::Value wrap(Json::objectValue);
    wrap["r"] = rows[static_cast<Json::ArrayIndex>(row)];
    return element_u32(wrap, "r", (c - 32) % 32);
}

bool one_of(uint32_t t, std::initializer_list<uint32_t> list)
{
    for (uint32_t x : list)
        if (t == x)
            return true;
    return false;
}

// The lowest set bit of the "Channel" mask: 0x8 gives channel 3. An empty mask and a bit beyond
// the device's channels both give channel 0, so the result can be used as an index.
int report_channel(const login_context& ctx, const Json::Value& v)
{
    const uint32_t mask = member_u32(v, "Channel");
    // Also keeps the loop below from running on without end, as it stops only at a set bit.
    if (mask == 0)
        return 0;
    int bit = 0;
    while (!((mask >> bit) & 1))
        ++bit;
    return bit < table_channels(ctx.channel_count()) ? bit : 0;
}

// Does not check `c`, so callers pass 0 or a channel already bounded. The change flag is raised
// even when the value stays the same, and a change list then follows.
void store(login_context& ctx, int c, int value, int8_t v)
{
    ctx.alarm_state[static_cast<size_t>(c)].value[value] = v;
    ctx.alarm_changed = true;
}

// Rebuilds five values of each channel from a full report. A value is 1 when a status bit sets it
// and 2 when the record type does. `seen` notes what this report mentioned, so that the rest can
// be cleared at the end.
void all_status_rule(login_context& ctx, const Json::Value& v)
{
    store(ctx, 0, av_hdd, element_u32(v, "HddStatus", 0) == 1 ? 0 : 2);
    const uint32_t smart_bits = member_u32(v, "IntelligentStatus");
    const int n = table_channels(ctx.channel_byte_count());
    for (int c = 0; c < n; ++c) {
        ChnAlarmState& r = ctx.alarm_state[static_cast<size_t>(c)];
        for (int s = 0; s < seen_count; ++s)
            r.seen[s] = 0;
        auto set = [&](int value, int seen, int8_t to) {
            r.seen[seen] = 1;
            if (r.value[value] != to) {
                r.value[value] = to;
                ctx.alarm_changed = true;
            }
        };
        // One record type can stand for several causes: 5 sets motion and io, and 17 sets motion,
        // io, smart and pir, all to 2.
        const uint32_t t = record_type_of(v, c);
        if (one_of(t, {3, 5, 8, 10, 12, 13, 15, 17}))
            set(av_motion, seen_motion, 2);
        if (one_of(t, {4, 5, 9, 10, 11, 13, 16, 17}))
            set(av_io, seen_io, 2);
        if (t == 1)
            set(av_record, seen_record, 2);
        // The order decides when both sources apply. For motion and io the status bit comes last,
        // so 1 replaces 2; for smart and pir the record type comes last and 2 stays.
        if (status_bit(v, "MotionStatus", "MotionStatusExt", c))
            set(av_motion, seen_motion, 1);
        if (status_bit(v, "PirStatus", "PIRStatusExt", c))
            set(av_pir, seen_pir, 1);
        if (status_bit(v, "IOStatus", "IOStatusExt", c))
            set(av_io, seen_io, 1);
        if (status_bit(v, "IntelligentChnStatus", "IntelligentChnStatusExt", c))
            set(av_smart, seen_smart, 1);
        if (t == 6 || (t >= 11 && t <= 18)) {
            set(av_smart, seen_smart, 2);
            set_smart_subtypes(ctx, c, smart_bits);
        } else if (smart_bits != 0) {
            set(av_smart, seen_smart, 1);
            set_smart_subtypes(ctx, c, smart_bits);
        }
        if (one_of(t, {7, 8, 9, 10, 14, 15, 16, 17}))
            set(av_pir, seen_pir, 2);
        const int pairs[][2] = {{av_motion, seen_motion}, {av_io, seen_io}, {av_record, seen_record},
                                {av_smart, seen_smart}, {av_pir, seen_pir}};
        // This is how an alarm ends here: a value that was set before and is not mentioned by this
        // report goes back to 0.
        for (const auto& p : pairs) {
            if (!r.seen[p[1]] && r.value[p[0]] != 0) {
                r.value[p[0]] = 0;
                ctx.alarm_changed = true;
            }
        }
    }
}

// Works on channel 0 only. Type 2 with RecordStatus 1 sets motion to 2 and motion_via_record; from
// then on update_alarm_state ignores direct motion alarms, which would overwrite the 2, until type
// 5 with RecordStatus 0 clears both. The io and pir flags work the same way.
void record_status_rule(login_context& ctx, const Json::Value& v)
{
    store(ctx, 0, av_record, 0);
    const bool on = member_u32(v, "RecordStatus") == 1;
    const uint32_t type = member_u32(v, "Type");
    if (on && type == 0)
        store(ctx, 0, av_record, 2);
    if (on && type == 2) {
        store(ctx, 0, av_motion, 2);
        ctx.motion_via_record = true;
    }
    if (on && type == 3) {
        store(ctx, 0, av_io, 2);
        ctx.io_via_record = true;
    }
    if (type == 13)
        store(ctx, 0, av_smart, 2);
    if (type == 15) {
        store(ctx, 0, av_pir, 2);
        ctx.pir_via_record = true;
    }
    if (!on && type == 5) {
        store(ctx, 0, av_motion, 0);
        ctx.motion_via_record = false;
    }
    if (!on && type == 6) {
        store(ctx, 0, av_io, 0);
        ctx.io_via_record = false;
    }
    if (!on && type == 14)
        store(ctx, 0, av_smart, 0);
    if (!on && type == 16) {
        store(ctx, 0, av_pir, 0);
        ctx.pir_via_record = false;
    }
}

}  // namespace

// The caller has to set av_smart first, as its value, 1 or 2, is copied to each subtype whose bit
// is set: bits 0x28 mark bits 3 and 5, so lcd and sod. The change flag is not raised here, so
// changed subtypes go out with the next list that is sent.
void set_smart_subtypes(login_context& ctx, int channel, uint32_t bits)
{
    if (channel < 0 || channel >= kMaxChannels)
        return;
    ChnAlarmState& r = ctx.alarm_state[static_cast<size_t>(channel)];
    static const int kinds[][2] = {{3, av_smart_lcd}, {5, av_smart_sod}, {6, av_smart_pid},
                                   {7, av_smart_pd},  {8, av_smart_fd},  {9, av_smart_cc}};
    // Cleared before the early return, so that subtypes do not outlast the smart alarm they belong
    // to.
    for (const auto& k : kinds)
        r.value[k[1]] = 0;
    if (r.value[av_smart] == 0)
        return;
    for (const auto& k : kinds)
        if ((bits >> k[0]) & 1)
            r.value[k[1]] = r.value[av_smart];
}

// Applies one report to the running values and sends the change list if a rule raised the flag.
// The flag is cleared first, so it speaks for this report alone.
void update_alarm_state(login_context& ctx, uint16_t type, const Json::Value& v)
{
    ctx.alarm_changed = false;
    const int cls = ctx.device_class();
    const int c = report_channel(ctx, v);
    const bool status_on = member_u32(v, "Status") == 1;
    // Writes 0 and then 1 if the alarm is on, so an end of alarm raises the change flag as well as
    // a start.
    auto alarm = [&](int value) {
        store(ctx, c, value, 0);
        if (status_on)
            store(ctx, c, value, 1);
    };
    switch (type) {
    case kReportPirAlarm:
    case kReportMotionAlarm:
    case kReportIoAlarm:
        if (cls == 4) {
            const bool via = type == kReportPirAlarm      ? ctx.pir_via_record
                             : type == kReportMotionAlarm ? ctx.motion_via_record
                                                          : ctx.io_via_record;
            if (!via)
                alarm(type == kReportPirAlarm ? av_pir : type == kReportMotionAlarm ? av_motion : av_io);
        }
        break;
    case kReportVideoHideAlarm: alarm(av_lens_cover); break;
    case kReportIntelIpcPeaAlarm: alarm(av_lcd); break;
    case kReportIpcOscAlarm: alarm(av_sod); break;
    case kReportIntelIpcPeaAreaAlarm: alarm(av_pid); break;
    case kReportRecordStatusReport:
        if (cls == 4)
            record_status_rule(ctx, v);
        break;
    case kReportHddStatusReport: {
        const uint32_t hdd = member_u32(v, "HddStatus");
        // The code for a good disk depends on the class: 2 for class 4, 1 for the others. Any
        // other code is stored as 2.
        const int8_t value = cls == 4 ? (hdd == 2 ? 0 : 2) : (hdd == 1 ? 0 : 2);
        store(ctx, c, av_hdd, value);
        // Channel 0 is where all_status_rule keeps the disk value, so both reports meet in the
        // same place.
        store(ctx, 0, av_hdd, value);
        break;
    }
    case kReportAlarmIntManage:
        if (cls == 3 || cls == 6) {
            const uint32_t mask = member_u32(v, "Channel");
            const uint32_t status = member_u32(v, "Status");
            // Here "Channel" is used as a full mask, not just its lowest bit. The limit of 32
            // keeps the shifts within the width of the word.
            const int n = std::min(table_channels(ctx.channel_count()), 32);
            for (int ch = 0; ch < n; ++ch) {
                if (!((mask >> ch) & 1))
                    continue;
                store(ctx, ch, av_smart, 0);
                if ((status >> ch) == 1)
                    store(ctx, ch, av_smart, 1);
                set_smart_subtypes(ctx, ch, member_u32(v, "AlarmType"));
            }
        } else if (cls == 4) {
            // With the flag at 1 the smart value is left as it is, and the subtypes below take
            // over whatever it holds.
            if (member_u32(v, "MsgValidFlagIPCWeb") != 1)
                alarm(av_smart);
            set_smart_subtypes(ctx, c, member_u32(v, "AlarmType"));
        }
        break;
    case kReportDevAllStatusReq:
        if (ctx.page_control_bit18())
            all_status_rule(ctx, v);
        break;
    default:
        break;
    }
    if (ctx.alarm_changed)
        send_alarm_status(ctx);
}

// Sends the difference between the running values and those last sent, as a plain list and again
// inside an object that can carry an error.
void send_alarm_status(login_context& ctx, const std::string* error_code, const std::string* reason,
                       const std::string* type)
{
    const int n = table_channels(ctx.channel_count());
    Json::Value list(Json::arrayValue);
    for (int c = 0; c < n; ++c) {
        const ChnAlarmState& now = ctx.alarm_state[static_cast<size_t>(c)];
        const ChnAlarmState& sent = ctx.alarm_state_sent[static_cast<size_t>(c)];
        // Stays null when nothing changed and is still appended, because an entry's place in the
        // list is its channel number. With four channels and a change on channel 2, the list is
        // null, null, an object, null.
        Json::Value o;
        for (int k = 0; k < av_count; ++k)
            if (now.value[k] != sent.value[k])
                o[alarm_key(k)] = now.value[k];
        list.append(o);
    }
    // Done before the login check, so changes met while logged out count as sent and are not
    // repeated later.
    ctx.alarm_state_sent = ctx.alarm_state;
    if (list.empty() || !ctx.logged_in)
        return;
    ctx.queue_alarm("JTSDKAlarmStatus", write_styled(list));
    Json::Value ex(Json::objectValue);
    ex["alarm_list"] = list;
    // The error members appear only when both code and reason are given; a missing type then
    // becomes an empty text.
    if (error_code && reason) {
        ex["error_code"] = *error_code;
        ex["reason"] = *reason;
        ex["type"] = type ? *type : std::string();
    }
    ctx.queue_alarm("WZSDKAlarmStatusEx", write_styled(ex));
}

}  // namespace connection
