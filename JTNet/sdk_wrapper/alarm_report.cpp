// Private-protocol reports to named JSON messages (the all-status and channel-status reports
// are in status_report.cpp). A record shorter than its layout reads as zero-filled and a longer
// one is cut; nothing is read past the bytes received.
#include "connection.h"

#include "json_io.h"
#include "msg_types.h"

#include <cstring>
#include <vector>

namespace connection {

using wznet::kReportAlarmFishEyeIpcStat;
using wznet::kReportAlarmIntManage;
using wznet::kReportAlarmJsonInfo;
using wznet::kReportAlarmPtzIpcStat;
using wznet::kReportAudioReport;
using wznet::kReportChNameChange;
using wznet::kReportChargePower;
using wznet::kReportCustomReportInfo;
using wznet::kReportDevAllStatusReq;
using wznet::kReportDevChModeReport;
using wznet::kReportDevNameChange;
using wznet::kReportDevParamChangeReport;
using wznet::kReportDevPreviewChangeReport;
using wznet::kReportDevStatReport;
using wznet::kReportDovPcAlarmReport;
using wznet::kReportFtpUpgradeAlarm;
using wznet::kReportGetRemoteParam;
using wznet::kReportHddStatusReport;
using wznet::kReportIntelIpcPeaAlarm;
using wznet::kReportIntelIpcPeaAreaAlarm;
using wznet::kReportIoAlarm;
using wznet::kReportIpcOscAlarm;
using wznet::kReportLoginForbidIp;
using wznet::kReportMotionAlarm;
using wznet::kReportPirAlarm;
using wznet::kReportPowerChange;
using wznet::kReportPwdChange;
using wznet::kReportRecordStatusReport;
using wznet::kReportRemoteChStatusReq;
using wznet::kReportSoundAlarmReport;
using wznet::kReportVLossAlarm;
using wznet::kReportVideoHideAlarm;

using jtapi::record_view;

namespace {

// The last field read from this layout is the byte at 564. In reports that carry channel masks,
// bytes 0 and 4 begin two 32-bit words, extended by eight words each at 28 and 60, which end right
// before the byte at 92.
constexpr size_t kExtAlarmSize = 616;
// The short layout is not a prefix of the long one: ProtocolType sits at 16 here and at 20 there,
// and AbilitiesEx at 32 instead of 560. Reading a record with the wrong size therefore also gives
// wrong fields.
constexpr size_t kShortAlarmSize = 36;
// 1,048,576 bytes. A longer JSON report is dropped whole, since a cut one would no longer parse.
constexpr uint32_t kJsonReportCap = 1u << 20;

// The report copied into a zeroed record of its layout's size.
class padded {
public:
    padded(const uint8_t* data, uint32_t length, size_t size) : bytes_(size, 0)
    {
        // A null pointer leaves the record all zeros whatever `length` says, because memcpy must
        // not be given null even for zero bytes.
        if (data)
            std::memcpy(bytes_.data(), data, std::min<size_t>(length, size));
    }
    // The view is built on a pointer into bytes_, so callers keep the padded object in a named
    // local for as long as they read from it.
    record_view view() const { return record_view(bytes_.data(), bytes_.size()); }
    const uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// Bit of channel c in a mask report: word `lo` for channels 0 to 31, the 8-word array at `ext`
// for channels 32 to 287.
bool channel_bit(const record_view& r, int c, size_t lo, size_t ext)
{
    if (c < 32)
        return (r.u32(lo) >> c) & 1;
    // Channel 70 gives w = 38 / 32 = 1 and bit 38 % 32 = 6, so with `ext` at 60 it is bit 6 of the
    // word at 64. From channel 288 on, w reaches 8 and the answer is false, which keeps the read
    // inside the array.
    const int w = (c - 32) / 32;
    return w < 8 && ((r.u32(ext + 4 * static_cast<size_t>(w)) >> ((c - 32) % 32)) & 1);
}

// The one loop bound of the per-channel lists in this file, so that they agree on how many
// channels the device has.
int loop_channels(const login_context& ctx) { return jtapi::table_channels(ctx.channel_count()); }

// Lists each channel of the loop, with Status 0 for a clear bit. The video-loss and channel-mode
// lists instead leave out channels whose bit in the first mask is clear.
Json::Value per_channel_status(const login_context& ctx, const record_view& r)
{
    Json::Value list(Json::arrayValue);
    for (int c = 0; c < loop_channels(ctx); ++c) {
        Json::Value o(Json::objectValue);
        o["Channel"] = c;
        o["Status"] = channel_bit(r, c, 4, 60) ? 1 : 0;
        list.append(o);
    }
    return list;
}

// The members every alarm of the extended record carries.
void extended_alarm(const record_view& r, Json::Value& v)
{
    // update_alarm_state later takes this number as a bit mask and looks for its lowest set bit,
    // so it has to be passed on as it came.
    v["Channel"] = r.u32(0);
    v["Status"] = r.i32(4);
    v["AlarmTime"] = r.alarm_time(8);
    v["ProtocolType"] = r.u32(20);
    v["Abilities"] = r.u32(24);
    v["AbilitiesEx"] = r.u32(560);
    v["AlarmType"] = r.u32(100);
    v["IPCDevTypeFlag"] = r.u32(92);
    v["MsgValidFlagIPCWeb"] = r.u8(96);
}

// The members of the short record that alarms and device status reports share.
void short_status(const record_view& r, Json::Value& v)
{
    // Used for class 4 alarms without the channels flag and for class 3 device status. AlarmType
    // and the valid flag are left to the alarm branch, as the status report does not pass them on.
    v["Channel"] = r.u32(0);
    v["Status"] = r.i32(4);
    v["AlarmTime"] = r.alarm_time(8);
    v["ProtocolType"] = r.u32(16);
    v["Abilities"] = r.u32(20);
    v["AbilitiesEx"] = r.u32(32);
    v["IPCDevTypeFlag"] = r.u8(28);
}

// Picks the record layout by device class, as the same report type arrives in different shapes.
// `name` comes in as alarm_name's choice and may be replaced. A null result means this class does
// not send this alarm, and the caller then queues nothing.
Json::Value alarm_object(const login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length,
                         std::string& name)
{
    const int cls = ctx.device_class();
    Json::Value v(Json::objectValue);
    if (cls == 4 || (cls == 6 && type == kReportSoundAlarmReport)) {
        // The flag, not the received length, decides between the 616-byte and the 36-byte record.
        // A short report under the flag is therefore read as an extended one with zeros at its
        // end.
        if (ctx.alarm_channels_flag()) {
            const padded p(data, length, kExtAlarmSize);
            const record_view r = p.view();
            extended_alarm(r, v);
            // Two switches share byte 99: bit 0 is enable and bit 1 is display, so a value of 2
            // gives bBoxEnable 0 and bBoxDisplay 1.
            v["bBoxEnable"] = r.u8(99) & 1;
            v["bBoxDisplay"] = (r.u8(99) >> 1) & 1;
        } else {
            const padded p(data, length, kShortAlarmSize);
            const record_view r = p.view();
            short_status(r, v);
            v["AlarmType"] = r.u32(24);
            v["MsgValidFlagIPCWeb"] = r.u8(29);
        }
        return v;
    }
    // Class 3 gets here with every type that alarm_name knows, and each goes out under this one
    // name. Only the message name changes: the caller still hands the received type to
    // update_alarm_state.
    if (cls == 3 || (cls == 6 && type == kReportAlarmIntManage)) {
        name = "MsgAlarmIntManage";
        const padded p(data, length, kExtAlarmSize);
        extended_alarm(p.view(), v);
        return v;
    }
    return Json::Value();
}

// Null means the type is not one of the alarms alarm_object builds, and sends convert_alarm_report
// to its own switch. A type added here no longer reaches a case of that switch.
const char* alarm_name(uint16_t type)
{
    switch (type) {
    case kReportPirAlarm: return "MsgPirAlarm";
    case kReportMotionAlarm: return "MsgMotionAlarm";
    case kReportIoAlarm: return "MsgIOAlarm";
    case kReportIntelIpcPeaAlarm: return "MsgIntelIpcPeaAlarm";
    case kReportIpcOscAlarm: return "MsgIpcOSCAlarm";
    case kReportIntelIpcPeaAreaAlarm: return "MsgIntelIpcPeaAreaAlarm";
    case kReportAlarmIntManage: return "MsgAlarmIntManage";
    case kReportSoundAlarmReport: return "MsgSoundAlarmReport";
    case kReportPwdChange: return "MsgPWDChange";
    default: return nullptr;
    }
}

}  // namespace

// Its value takes the same path as the others, so an empty result ends the report before anything
// is queued.
Json::Value build_status_report(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length);

// Works in two steps: first the message name and value are built, then they are queued and the
// running states updated. `v` starts as null and becomes an object with its first member, so a
// case that fills nothing leaves it empty and the report ends before the second step.
void convert_alarm_report(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length)
{
    const int cls = ctx.device_class();
    std::string name;
    Json::Value v;
    if (const char* n = alarm_name(type)) {
        name = n;
        v = alarm_object(ctx, type, data, length, name);
    } else {
        switch (type) {
        case kReportLoginForbidIp: {
            name = "JTNetMsgLoginForbidIP";
            // The two texts fill the layout to its end: mac covers 16 to 47 and serialNumber 48 to
            // 527.
            const padded p(data, length, 528);
            const record_view r = p.view();
            v["times"] = r.i32(4);
            v["Year"] = r.u16(8);
            v["Month"] = r.u8(10);
            v["Day"] = r.u8(11);
            v["Hour"] = r.u8(12);
            v["Minute"] = r.u8(13);
            v["Second"] = r.u8(14);
            v["mac"] = r.text(16, 32);
            v["serialNumber"] = r.text(48, 480);
            break;
        }
        case kReportChargePower:
        case kReportAudioReport: {
            name = type == kReportChargePower ? "MsgChargePower" : "MsgAudioReport";
            const padded p(data, length, kExtAlarmSize);
            v = per_channel_status(ctx, p.view());
            break;
        }
        case kReportPowerChange: {
            name = "MsgPowerChange";
            const padded p(data, length, kExtAlarmSize);
            const record_view r = p.view();
            // Made an array up front, so that with no channels it is an empty array and is dropped
            // by the check on `v` below.
            v = Json::Value(Json::arrayValue);
            for (int c = 0; c < loop_channels(ctx); ++c) {
                Json::Value o(Json::objectValue);
                o["Channel"] = c;
                // One byte per channel from offset 104: channel 5 is read at 109.
                o["PowerStat"] = r.u8(104 + static_cast<size_t>(c));
                v.append(o);
            }
            break;
        }
        case kReportVLossAlarm: {
            name = "MsgVLossAlarm";
            // Other classes get no message of their own, as `v` stays null, but the request after
            // this block is sent for them too.
            if (cls == 6) {
                const padded p(data, length, kExtAlarmSize);
                const record_view r = p.view();
                v = Json::Value(Json::arrayValue);
                for (int c = 0; c < loop_channels(ctx); ++c) {
                    // The mask at 0 says which channels the report is about and the one at 4 their
                    // state. A channel whose state has gone back to 0 is thus still listed, while
                    // one outside the first mask is not.
                    if (!channel_bit(r, c, 0, 28))
                        continue;
                    Json::Value o(Json::objectValue);
                    o["ch"] = c;
                    o["state"] = channel_bit(r, c, 4, 60) ? 1 : 0;
                    v.append(o);
                }
            }
            // The all-status report that answers brings the channels' video state.
            send_simple(ctx, 890, 610);
            break;
        }
        case kReportDevStatReport: {
            name = "MsgDevStatReport";
            // Without the flag only class 3 has a layout here. For any other class `v` stays null
            // and the report is dropped.
            if (ctx.alarm_channels_flag()) {
                const padded p(data, length, kExtAlarmSize);
                const record_view r = p.view();
                v["Channel"] = r.u32(0);
                v["Status"] = r.i32(4);
                v["AlarmTime"] = r.alarm_time(8);
                v["RecState"] = r.i8(16);
                v["CurRecType"] = r.i8(17);
                v["Schedule"] = r.i8(18);
                v["RecEnable"] = r.i8(19);
                v["ProtocolType"] = r.u32(20);
                v["Abilities"] = r.u32(24);
                v["IPCDevTypeFlag"] = r.u32(92);
                v["InputNum"] = r.u8(97);
                v["OutputNum"] = r.u8(98);
                // Both names carry the same byte, so a change to one offset has to be made to the
                // other as well.
                v["chnMode"] = r.u8(552);
                v["bChnMode"] = r.u8(552);
                v["AbilitiesEx"] = r.u32(560);
                v["u8WirelessIpcType"] = r.u8(564);
            } else if (cls == 3) {
                const padded p(data, length, kShortAlarmSize);
                Json::Value d(Json::objectValue);
                short_status(p.view(), d);
                // Nested under "Data", unlike the flagged form, whose members are at the top
                // level.
                v["Data"] = d;
            }
            break;
        }
        case kReportFtpUpgradeAlarm: {
            name = "MsgFtpUpgradeAlarm";
            const padded p(data, length, 4);
            v["pos"] = p.view().u8(0);
            v["status"] = p.view().u8(1);
            break;
        }
        case kReportVideoHideAlarm: {
            name = "MsgVideoHideAlarm";
            const padded p(data, length, 20);
            const record_view r = p.view();
            v["Channel"] = r.u32(0);
            v["Status"] = r.u32(4);
            v["AlarmTime"] = r.alarm_time(8);
            v["RecState"] = r.i8(16);
            break;
        }
        case kReportRecordStatusReport: {
            name = "MsgRecordStatusReport";
            const padded p(data, length, 32);
            const record_view r = p.view();
            v["Type"] = r.u32(0);
            v["AlarmTime"] = r.alarm_time(4);
            v["ChannelNum"] = r.u32(12);
            v["RecordStatus"] = r.u8(16);
            v["AllChanRecState"] = r.u32(20);
            break;
        }
        case kReportHddStatusReport: {
            name = "MsgHddStatusReport";
            // The text ends at 36 and the time takes the last 8 bytes, 36 to 43.
            const padded p(data, length, 44);
            const record_view r = p.view();
            v["HddStatus"] = r.u8(0);
            v["HddSN"] = r.text(4, 32);
            v["AlarmTime"] = r.alarm_time(36);
            break;
        }
        case kReportAlarmFishEyeIpcStat: {
            name = "MsgAlarmFishEyeIpcStat";
            const padded p(data, length, 16);
            v["curStreamNum"] = p.view().u8(2);
            break;
        }
        case kReportAlarmPtzIpcStat: {
            name = "MsgAlarmPTZIpcStat";
            const padded p(data, length, 56);
            const record_view r = p.view();
            v["ChannelMask"] = r.u32(4);
            v["curZoomValue"] = r.u32(8);
            v["zoomStep"] = r.u32(12);
            v["curFocusValue"] = r.u32(16);
            v["focusStep"] = r.u32(20);
            v["autoFocusState"] = r.u8(24);
            break;
        }
        case kReportChNameChange:
        case kReportDevNameChange: {
            name = type == kReportChNameChange ? "MsgChNameChange" : "MsgDevNameChange";
            const padded p(data, length, 264);
            // Both reports share the layout, but only the channel one passes on the number at 4.
            if (type == kReportChNameChange)
                v["chn"] = p.view().u32(4);
            v["Name"] = p.view().text(8, 256);
            break;
        }
        case kReportDevParamChangeReport: {
            name = "MsgDevParamChangeReport";
            const padded p(data, length, 140);
            v["chn"] = p.view().u32(4);
            v["pageType"] = p.view().u32(8);
            break;
        }
        case kReportDevPreviewChangeReport: {
            name = "MsgDevPreviewChangeReport";
            const padded p(data, length, 72);
            const record_view r = p.view();
            v["chn"] = r.u32(4);
            v["FloodLightMode"] = r.u8(8);
            v["FloodLightValue"] = r.u8(9);
            v["AudioAlarmSwitch"] = r.u8(10);
            v["FlashLight"] = r.u8(11);
            v["LineOutVolume"] = r.u8(12);
            v["FlashFrequency"] = r.u8(13);
            v["isDualtalkWorking"] = r.u8(14);
            break;
        }
        case kReportDevChModeReport: {
            name = "MsgDevChModeReport";
            const padded p(data, length, kExtAlarmSize);
            const record_view r = p.view();
            Json::Value list(Json::arrayValue);
            for (int c = 0; c < loop_channels(ctx); ++c) {
                // Only the channels in the mask are listed, and each gets the same mode, since the
                // record has a single mode byte.
                if (!channel_bit(r, c, 0, 28))
                    continue;
                Json::Value o(Json::objectValue);
                o["Channel"] = c;
                o["bChnMode"] = r.u8(552);
                list.append(o);
            }
            // `v` is an object with a member even when the list is empty, so this message is
            // queued also when the mask names no channel.
            v["arrChMode"] = list;
            break;
        }
        case kReportDovPcAlarmReport: {
            name = "MsgDovPCAlarmReport";
            // Seven user rows of 40 bytes fill 0 to 279, and the eight covert words the remaining
            // 32 bytes. In a row the channel words come first and the UserPreview byte follows at
            // 32, so user 2 has its words from 80 and its byte at 112.
            const padded p(data, length, 312);
            const record_view r = p.view();
            v["PreviewCovert"] = jtapi::u32_array(r, 280, 8);
            Json::Value users(Json::arrayValue);
            for (size_t u = 0; u < 7; ++u) {
                Json::Value o(Json::objectValue);
                o["PreviewChannel"] = jtapi::u32_array(r, 40 * u, 8);
                o["UserPreview"] = r.u8(40 * u + 32);
                users.append(o);
            }
            v["alluser"] = users;
            break;
        }
        case kReportCustomReportInfo: {
            name = "MsgCustomReportInfo";
            const padded p(data, length, jtapi::kCustomReportSize);
            // Keeps the raw record in the context besides the message, and does so before the
            // login check below. The length is that of the context's buffer, which must not be
            // larger than kCustomReportSize or the copy would read past the padded record.
            std::memcpy(ctx.custom_report.data(), p.data(), ctx.custom_report.size());
            const record_view r = p.view();
            v["structsize"] = r.i32(0);
            v["type"] = r.i32(4);
            v["alarmSwitch"] = r.i32(8);
            v["s8Reserve"] = r.text(12, 756);
            break;
        }
        // Sets only the name: the payload is already JSON and is passed on after the switch
        // without being parsed.
        case kReportAlarmJsonInfo:
            name = "MsgAlarmJsonInfo";
            break;
        case kReportDevAllStatusReq:
        case kReportRemoteChStatusReq:
            name = type == kReportDevAllStatusReq ? "MsgDevAllStatusReq" : "MsgRemoteCHStatusReq";
            v = build_status_report(ctx, type, data, length);
            break;
        case kReportGetRemoteParam: {
            name = "MsgGetRemoteParam";
            const padded p(data, length, 1056);
            const record_view r = p.view();
            v["OldVersion"] = r.text(0, 8);
            v["NewVersion"] = r.text(8, 8);
            v["model"] = r.text(16, 16);
            v["message"] = r.text(32, 512);
            v["OldVersionEX"] = r.text(544, 32);
            v["NewVersionEX"] = r.text(576, 32);
            break;
        }
        default:
            break;
        }
    }
    // An empty name is a type with no case above. The login check comes after the building, so
    // side effects of the cases, such as the video-loss request, do not depend on it.
    if (name.empty() || !ctx.logged_in)
        return;
    // Has to come before the check on `v`, which is always null for this type and would drop the
    // report. These reports do not touch the alarm or online states either.
    if (type == kReportAlarmJsonInfo) {
        if (data && length > 0 && length <= kJsonReportCap)
            ctx.queue_alarm(name.c_str(), std::string(reinterpret_cast<const char*>(data), length));
        return;
    }
    // True for null and for an array without elements, such as a video-loss list in which no
    // channel was marked.
    if (v.empty())
        return;
    // Queued before the states are updated, because update_alarm_state may queue the change list
    // and the report that caused it should come first.
    ctx.queue_alarm(name.c_str(), jtapi::write_styled(v));
    update_alarm_state(ctx, type, v);
    // This one gets the bytes as received, not the padded record, so it has to mind `length`
    // itself. The calls before and after it work on the built value.
    update_online_state(ctx, type, data, length);
    update_online_state_ex(ctx, type, v);
}

}  // namespace connection
