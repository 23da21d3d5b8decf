/*
 * Converts passive-infrared records between their bytes and JSON, combining a fixed layout with
 * three parts handled separately: the output switches, the region and a list of eight points. Both
 * queries build their objects through to_object, and the output count they store is what SaveAll
 * later uses to size the switch array. QueryOne works only on a list that QueryAll has filled.
 * SaveAll applies the same parts in turn and refuses an element as soon as one of them does not
 * convert.
 */
#include "AlarmPIR.h"

#include "detect_region.h"

namespace jtparam {

namespace {

constexpr uint32_t kPagePIR = 723, kPIRSize = 472;
constexpr size_t kPIRRegion = 72;

}  // namespace

// The gaps in this table belong to the other parts: the output switches start at 56 and the region
// at 72. AlarmOutManagerEx takes 3 * 32 = 96 bytes from 344, so it ends at 440, where the points
// begin.
AlarmPIR::AlarmPIR()
    : CParamBase(kPagePIR),
      fields_{num("Sensitivity", 8, ftype::u8), num("ChnSwitch", 9, ftype::u8), num("SendEmail", 10, ftype::u8),
              num("BuzzerMooTime", 11, ftype::u8), num("RecordChannel", 12, ftype::u32),
              num("RecordDelayTime", 16, ftype::u8), num("Record", 17, ftype::u8), num("ShowMessage", 18, ftype::u8),
              num("FullScreen", 19, ftype::u8), arr("RegionSetting", 20, ftype::u8, 32), num("MbRow", 52, ftype::u8, Q),
              num("MbCol", 53, ftype::u8, Q), num("AlarmOut", 54, ftype::u8), num("AlarmOutTime", 55, ftype::u8),
              num("FtpLink", 272, ftype::u8), num("PushSwitch", 273, ftype::u8),
              num("WirelessAlarmSensor", 274, ftype::u8), num("LlluminationRing", 275, ftype::u8),
              num("AudioAlert", 276, ftype::u8), num("AudioSelect", 277, ftype::u8),
              num("AlarmDurationTime", 278, ftype::u8), num("CloudNotify", 279, ftype::u8),
              num("PIRFlag", 280, ftype::u8, Q), num("LightLinkage", 283, ftype::u8), num("LoudSpeaker", 284, ftype::u8),
              num("FtpVideoLink", 285, ftype::u8), num("CloudPicUpload", 286, ftype::u8),
              num("CloudVideoUpload", 287, ftype::u8), arr("RecordChannel_EX", 312, ftype::u32, 8),
              rows("AlarmOutManagerEx", 344, ftype::u8, 3, 32)}
{
}

// The output count is passed in rather than read from the state, so this works whether or not the
// caller has stored it yet.
void AlarmPIR::to_object(const record& r, int ch, int outputs, Json::Value& o) const
{
    o["ch"] = ch;
    to_json(fields_, r.data(), kPIRSize, o);
    if (outputs > 0)
        field_to_json(arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(outputs)), r.data(), o);
    regions_json(r.data(), kPIRRegion, o);
    Json::Value pts(Json::arrayValue);
    // Each point is two 16-bit values, x then y, 4 bytes in all. Point 7 has x at 468 and y at
    // 470, which ends exactly at the record size of 472.
    for (size_t k = 0; k < 8; ++k) {
        Json::Value p(Json::objectValue);
        p["x"] = get_int(r.data() + 440 + 4 * k, ftype::u16);
        p["y"] = get_int(r.data() + 442 + 4 * k, ftype::u16);
        pts.append(p);
    }
    o["DetectArea"] = pts;
}

std::string AlarmPIR::QueryAll(param_call& call, bool defaults)
{
    const auto n = alarm_outputs(call);
    if (!n) {
        call.state().forget();
        return kErr;
    }
    call.state().count = *n;
    return list_query(call, kPagePIR, kPIRSize, defaults, [&](size_t i, Json::Value& o) {
        to_object(call.state().list[i], static_cast<int>(i), *n, o);
        return true;
    });
}

std::string AlarmPIR::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    if (!s.queried || channel < 0 || static_cast<size_t>(channel) >= s.list.size())
        return kErr;
    const auto n = alarm_outputs(call);
    if (!n)
        return kErr;
    // On failure the whole cached list is forgotten, so QueryAll has to run again before another
    // refresh or save.
    const std::string fail = requery_channel(call, kPagePIR, kPIRSize, channel);
    if (!fail.empty())
        return fail;
    s.count = *n;
    Json::Value o;
    to_object(s.list[static_cast<size_t>(channel)], channel, *n, o);
    return write(o);
}

int AlarmPIR::SaveAll(param_call& call, const std::string& json)
{
    const int n = call.state().count;
    const field outs = arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, kPagePIR, kPIRSize, [&](size_t, const Json::Value& e, record& r) {
        if (!from_json(fields_, e, r.data(), r.size()))
            return false;
        if (n > 0 && e.isMember("AlarmOutManager") && !field_from_json(outs, e["AlarmOutManager"], r.data()))
            return false;
        // The last argument is the MbRow byte of the record being edited, not a value taken
        // straight from the JSON.
        if (!region_from(e, r.data(), kPIRRegion, r[52]))
            return false;
        if (e.isMember("DetectArea")) {
            const Json::Value& pts = e["DetectArea"];
            if (!pts.isArray())
                return false;
            // Points are matched by position. Three points change only the first three pairs and
            // leave the other five as they were; points after the eighth are ignored, which keeps
            // the writes inside the record.
            for (Json::ArrayIndex k = 0; k < 8 && k < pts.size(); ++k) {
                if (!pts[k].isObject())
                    return false;
                const field x = num("x", 440 + 4 * k, ftype::u16), y = num("y", 442 + 4 * k, ftype::u16);
                if (!from_json({x, y}, pts[k], r.data(), r.size()))
                    return false;
            }
        }
        return true;
    });
}

}  // namespace jtparam
