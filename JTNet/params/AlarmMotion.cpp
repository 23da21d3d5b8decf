/*
 * Converts motion detection records to JSON and back, where the region part of a record has three
 * possible readings. A status word of the channel selects the reading, and an element then carries
 * just one of DetectArea, RectRegion and BlockRegion. QueryAll fills the cached list, QueryOne
 * refreshes a channel of a list already queried, and SaveAll edits records using the output count
 * kept from the last query.
 */
#include "AlarmMotion.h"

#include "param_pages.h"

#include "detect_region.h"
#include "le_bytes.h"

namespace jtparam {

// The fields are split around the parts whose shape varies: head_ ends at byte 55, the output
// switches start at 56, rectangles or blocks at 72, and tail_ resumes at 272.
AlarmMotion::AlarmMotion()
    : CParamBase(kPageMotion),
      head_{num("Sensitivity", 8, ftype::u8), num("ChnSwitch", 9, ftype::u8), num("SendEmail", 10, ftype::u8),
            num("BuzzerMooTime", 11, ftype::u8), num("RecordChannel", 12, ftype::u32),
            num("RecordDelayTime", 16, ftype::u8), num("Record", 17, ftype::u8), num("ShowMessage", 18, ftype::u8),
            num("FullScreen", 19, ftype::u8), arr("RegionSetting", 20, ftype::u8, 32), num("MbRow", 52, ftype::u8, Q),
            num("MbCol", 53, ftype::u8, Q), num("AlarmOut", 54, ftype::u8), num("AlarmOutTime", 55, ftype::u8)},
      tail_{num("FtpLink", 272, ftype::u8), num("PushSwitch", 273, ftype::u8),
            num("WirelessAlarmSensor", 274, ftype::u8), num("LlluminationRing", 275, ftype::u8),
            num("AudioAlert", 276, ftype::u8), num("AudioSelect", 277, ftype::u8),
            num("AlarmDurationTime", 278, ftype::u8), num("CloudNotify", 279, ftype::u8),
            num("Pirflag", 280, ftype::u8, Q), num("SensitivityExNight", 281, ftype::u8),
            num("onlySDexit", 282, ftype::u8, Q), num("sendToFTP", 283, ftype::u8), num("LightLinkage", 284, ftype::u8),
            num("LoudSpeaker", 285, ftype::u8), num("Distance", 286, ftype::u8), num("PageBit", 287, ftype::u8, Q),
            num("FtpVideoLink", 288, ftype::u8), num("CloudPicUpload", 289, ftype::u8),
            num("CloudVideoUpload", 290, ftype::u8), num("FTPUpload", 291, ftype::u8),
            arr("RecordChannel_EX", 312, ftype::u32, 8), rows("AlarmOutManagerEx", 344, ftype::u8, 3, 32)}
{
}

// Bit 30 wins over bit 8: 0x40000100 has both and gives 1, 0x00000100 gives 0, and a word with
// neither bit, such as 0, gives 2.
int AlarmMotion::form_of(uint32_t word)
{
    if (word & (1u << 30))
        return 1;
    if (word & (1u << 8))
        return 0;
    return 2;
}

// Builds one channel's object. The output count comes from the call's state, so a caller must
// store it there first. False means the polygons could not be converted; o is then only partly
// filled.
bool AlarmMotion::to_object(const param_call& call, const record& r, int ch, int form, Json::Value& o) const
{
    const int n = call.state().count;
    o["ch"] = ch;
    to_json(head_, r.data(), kMotionSize, o);
    if (n > 0)
        field_to_json(arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n)), r.data(), o);
    if (form == 1) {
        Json::Value area;
        if (!detect_area_json(r.data(), area))
            return false;
        o["DetectArea"] = area;
    } else if (form == 0) {
        o["RectRegion"] = rect_region_json(r.data(), 72);
    } else {
        o["BlockRegion"] = block_region_json(r.data(), 72);
    }
    to_json(tail_, r.data(), kMotionSize, o);
    return true;
}

std::string AlarmMotion::QueryAll(param_call& call, bool defaults)
{
    const auto n = alarm_outputs(call);
    if (!n) {
        call.state().forget();
        return kErr;
    }
    // Has to precede the list query, whose callback reaches to_object and reads this count.
    call.state().count = *n;
    return list_query(call, kPageMotion, kMotionSize, defaults, [&](size_t i, Json::Value& o) {
        const auto rpt = call.channel_status(static_cast<int>(i));
        return to_object(call, call.state().list[i], static_cast<int>(i), form_of(wznet::load_le32(rpt.data() + 196)),
                         o);
    });
}

std::string AlarmMotion::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    // A single channel can only be refreshed inside a list that was queried before, because the
    // new record is merged into that list.
    if (!s.queried || channel < 0 || static_cast<size_t>(channel) >= s.list.size())
        return kErr;
    const auto n = alarm_outputs(call);
    if (!n)
        return kErr;
    // If this request fails, settle forgets the whole cached state, not just this channel. The new
    // count is therefore stored only after it succeeds.
    const std::string fail = requery_channel(call, kPageMotion, kMotionSize, channel);
    if (!fail.empty())
        return fail;
    s.count = *n;
    const auto rpt = call.channel_status(channel);
    Json::Value o;
    if (!to_object(call, s.list[static_cast<size_t>(channel)], channel, form_of(wznet::load_le32(rpt.data() + 52)), o))
        return kErr;
    return write(o);
}

int AlarmMotion::SaveAll(param_call& call, const std::string& json)
{
    const int n = call.state().count;
    const field outs = arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, kPageMotion, kMotionSize, [&](size_t k, const Json::Value& e, record& r) {
        // The form is looked up for each element, with its position as the channel number; no form
        // is kept from the query.
        const auto rpt = call.channel_status(static_cast<int>(k));
        const int form = form_of(wznet::load_le32(rpt.data() + 196));
        if (!from_json(head_, e, r.data(), r.size()) || !from_json(tail_, e, r.data(), r.size()))
            return false;
        // With no outputs at the last query the key is ignored. Otherwise it may be absent, but a
        // value that does not convert refuses the element.
        if (n > 0 && e.isMember("AlarmOutManager") && !field_from_json(outs, e["AlarmOutManager"], r.data()))
            return false;
        // Each channel's region in the form the device uses; an element without it saves nothing.
        if (form == 1)
            return e.isMember("DetectArea") && detect_area_from(e["DetectArea"], r.data());
        if (form == 0)
            return e.isMember("RectRegion") && rect_region_from(e["RectRegion"], r.data(), 72);
        return e.isMember("BlockRegion") && block_region_from(e["BlockRegion"], r.data(), 72);
    });
}

}  // namespace jtparam
