// The device all-status report (610) and the remote channel status report (611): stored in the
// login's caches, turned into JSON, and the delivery of the status messages held back since the
// login.
#include "connection.h"

#include "json_io.h"
#include "msg_types.h"

#include <cstring>

namespace connection {

using wznet::kReportDevAllStatusReq;

using jtapi::record_view;

namespace {

// n values followed by `zeros` zeros.
Json::Value u8s(const record_view& r, size_t off, int n, int zeros = 0)
{
    Json::Value a = jtapi::u8_array(r, off, n);
    for (int i = 0; i < zeros; ++i)
        a.append(0);
    return a;
}

}  // namespace

// Reads at fixed offsets, so record has to point to kAllStatusSize bytes; build_status_report
// passes the cached copy, which is padded with zeros, and not the raw report.
Json::Value all_status_to_json(const uint8_t* record)
{
    const record_view r(record, jtapi::kAllStatusSize);
    Json::Value v(Json::objectValue);
    v["AlarmTime"] = r.alarm_time(0);
    v["RecordEnable"] = r.u32(8);
    v["RecordStatus"] = r.u32(12);
    v["MotionEnable"] = r.u32(16);
    v["MotionStatus"] = r.u32(20);
    v["IOEnable"] = r.u32(24);
    v["IOStatus"] = r.u32(28);
    v["VLossStatus"] = r.u32(32);
    v["HddStatus"] = u8s(r, 36, 8);
    v["RecordAllStatus"] = u8s(r, 300, 32);
    v["FtpNewVersFlag"] = r.u8(332);
    v["zeroChSwitch"] = r.u8(335);
    v["AudioStatus"] = r.u32(336);
    v["IntelligentChnStatus"] = r.u32(344);
    v["IntelligentChnStatusExt"] = jtapi::u32_array(r, 348, 6);
    v["IntelligentStatus"] = r.u32(372);
    v["CameraCoverSwitch"] = r.u32(376);
    v["CameraCoverState"] = r.u32(380);
    v["MotionStatusExt"] = jtapi::u32_array(r, 384, 8);
    v["IOStatusExt"] = jtapi::u32_array(r, 416, 8);
    Json::Value rows(Json::arrayValue);
    // Eight rows of 32 bytes fill 448 to 703, and the next table starts at 704.
    for (size_t row = 0; row < 8; ++row)
        rows.append(u8s(r, 448 + 32 * row, 32));
    v["RecordAllStatusExt"] = rows;
    v["PIRStatusExt"] = jtapi::u32_array(r, 704, 8);
    v["SmokeStatusExt"] = jtapi::u32_array(r, 736, 8);
    // The record holds just 128 values here, 768 to 895. The zeros bring the list to 256 entries,
    // the length of the tables that follow.
    v["PageIntelligentChn"] = u8s(r, 768, 128, 128);
    v["InputNum"] = u8s(r, 896, 256);
    v["OutputNum"] = u8s(r, 1152, 256);
    v["PirEnable"] = r.u32(1408);
    v["PirStatus"] = r.u32(1412);
    v["PowerStateChange"] = u8s(r, 1416, 256);
    v["PowerChargeState"] = u8s(r, 1672, 256);
    v["AudioStatusExt"] = jtapi::u32_array(r, 1928, 8);
    v["PlaybackState"] = r.u8(1960);
    v["PageIntelligentChnExt"] = u8s(r, 1993, 128, 128);
    v["AlarmSwitch"] = r.u32(2124);
    return v;
}

// Turns one channel's record into JSON. The device type is stored with its low half first, at 8,
// and its high half at 12.
Json::Value channel_status_to_json(const uint8_t* record)
{
    const record_view r(record, jtapi::kChnStatusSize);
    Json::Value v(Json::objectValue);
    v["DevTypeH"] = r.u32(12);
    v["DevTypeL"] = r.u32(8);
    v["CurChnName"] = r.text(16, 20);
    v["CurChnState"] = r.i8(36);
    v["RecState"] = r.i8(37);
    v["CurRecType"] = r.i8(38);
    v["MDState"] = r.i8(39);
    v["IOState"] = r.i8(40);
    v["VLossState"] = r.i8(41);
    v["HddState"] = r.i8(42);
    v["MDSchedule"] = r.i8(43);
    v["AlarmSchedule"] = r.i8(44);
    v["ChannelNum"] = r.u8(45);
    v["IPCDevTypeFlag"] = r.u8(46);
    v["ProtocolType"] = r.u32(48);
    v["Abilities"] = r.u32(52);
    v["chnName_EX"] = r.text(56, 128);
    v["chnMode"] = r.i8(184);
    v["u8WirelessIpcType"] = r.u8(185);
    v["AbilitiesEx"] = r.u32(192);
    v["AbilitiesArr"] = jtapi::u32_array(r, 196, 8);
    return v;
}

// The JSON value of a 610 or 611 report, after storing it.
Json::Value build_status_report(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length)
{
    // Every type other than this one is handled below as a channel status report.
    if (type == kReportDevAllStatusReq) {
        // Cleared first so that a short report leaves zeros behind its end and not values from the
        // previous report. What exceeds the cache is cut off.
        ctx.all_status_report.fill(0);
        if (data)
            std::memcpy(ctx.all_status_report.data(), data, std::min<size_t>(length, ctx.all_status_report.size()));
        Json::Value v = all_status_to_json(ctx.all_status_report.data());
        // Devices of this class get four extra keys; VersFlag repeats the byte that FtpNewVersFlag
        // already shows.
        if (ctx.device_class() == 6) {
            v["OldVer"] = true;
            v["NewVer"] = true;
            v["DevType"] = true;
            v["VersFlag"] = ctx.all_status_report[332];
        }
        return v;
    }
    // The list has one entry for each channel of the login, however many records the report
    // brings; channels without data appear with zeros.
    const int n = ctx.channel_byte_count();
    // Value-initialised: every record starts zero.
    auto records = std::make_unique<std::vector<jtapi::RemoteChnStatusRpt>>(static_cast<size_t>(n));
    const record_view whole(data, data ? length : 0);
    // The first word of the report is the distance between records and applies to all of them. It
    // is read as signed, so a value with the top bit set turns negative and no record is copied.
    const int64_t stride = static_cast<int32_t>(whole.u32(0));
    if (data && length >= 4 && stride > 0) {
        for (int k = 0; k < n; ++k) {
            // With a distance of 200 and a length of 500, the records start at 0, 200 and 400. The
            // third has 100 bytes left and keeps zeros after them; the fourth would start at 600
            // and ends the loop. The product is made in 64 bits so that a large distance cannot
            // wrap round to a start inside the report.
            const uint64_t start = static_cast<uint64_t>(k) * static_cast<uint64_t>(stride);
            if (start >= length)
                break;
            const size_t take = std::min<uint64_t>(jtapi::kChnStatusSize, length - start);
            std::memcpy((*records)[static_cast<size_t>(k)].bytes, data + start, take);
        }
    }
    // The new set replaces the old one as a whole, even when the report had no usable record.
    ctx.chn_status = std::move(records);
    Json::Value list(Json::arrayValue);
    for (const auto& rec : *ctx.chn_status)
        list.append(channel_status_to_json(rec.bytes));
    // Messages held back since the login are released once the channel records are stored, and
    // only when the login is complete and a callback is set; otherwise they wait for a later
    // channel report. They leave from the front, so their order of arrival is kept, and they are
    // queued before this report's own list is returned.
    if (ctx.logged_in && ctx.status_callback) {
        while (!ctx.pending_status.empty()) {
            ctx.queue_status(std::move(ctx.pending_status.front()));
            ctx.pending_status.pop_front();
        }
    }
    return list;
}

}  // namespace connection
