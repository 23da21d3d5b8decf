/*
 * Translates three kinds of alarm records between device bytes and JSON. Queries leave the raw
 * records in the call's page state, and saves apply the JSON to records of that page, so bytes
 * without a field can survive the round trip. The input and motion queries also store the number
 * of alarm outputs, which the saves use to size the output array. Motion records need one more
 * fact, the channel's status word, because it decides how the region bytes are to be read.
 */
#include "alarm_pages.h"

#include "detect_region.h"
#include "le_bytes.h"
#include "live_pages.h"

namespace jtparam {

namespace {

constexpr uint32_t kPageIO = 518, kPageIOType4 = 531, kPageNewIO = 808, kPageMotion = 516;
constexpr uint32_t kIOSize = 136, kNewIOSize = 3632, kMotionSize = 440;
constexpr size_t kAlarmOutCount = 169;
constexpr int kMaxAlarmOutputs = 16;

// Input e has its fields in two places: a 152-byte block from byte 8, and one slice in each PTZ
// table after the three blocks. For e = 1 the block starts at 160, the enable bytes at 496 and the
// presets at 816. The blocks end at 464, where the tables begin, and the last table ends at 3632,
// the record size, so a fourth input would not fit.
layout input_layout(uint32_t e)
{
    const uint32_t b = 8 + 152 * e;
    return {num("IoAlarmSet", b, ftype::u8), num("AlarmOutTime", b + 1, ftype::u8),
            num("BuzzerMooTime", b + 2, ftype::u8), num("RecordDelayTime", b + 3, ftype::u8),
            num("Record", b + 4, ftype::u8), num("LinkFlag", b + 5, ftype::u8),
            arr("RecordChannel", b + 8, ftype::u8, 32), rows("AlarmOutManager", b + 40, ftype::u8, 3, 32),
            num("AlarmOut", b + 136, ftype::u8), arr("AlarmLinkPtzEnable", 464 + 32 * e, ftype::u8, 32),
            arr("LinkagePtzPresetIndex", 560 + 256 * e, ftype::u8, 256),
            arr("LinkagePtzPatrolIndex", 1328 + 256 * e, ftype::u8, 256),
            arr("LinkagePtzPatternIndex", 2096 + 256 * e, ftype::u8, 256),
            arr("LinkagePtzMode", 2864 + 256 * e, ftype::u8, 256)};
}

}  // namespace

std::optional<int> alarm_outputs(const param_call& call)
{
    const int n = call.info_u8(kAlarmOutCount);
    // The output bytes run from 20 to 35 in an input record and from 56 to 71 in a motion record.
    // A 17th output would overwrite Record in the first and the start of the region in the second.
    if (n > kMaxAlarmOutputs)
        return std::nullopt;
    return n;
}

// ---------------------------------------------------------------------------------------------

AlarmIO::AlarmIO()
    : CParamBase(kPageIO),
      fields_{num("StructSize", 0, ftype::u32, Q), num("IoAlarmSet", 8, ftype::u8), num("AlarmOut", 9, ftype::u8),
              num("AlarmOutTime", 10, ftype::u8), num("BuzzerMooTime", 11, ftype::u8),
              num("RecordChannel", 12, ftype::u32), num("RecordDelayTime", 16, ftype::u8),
              num("ShowMessage", 17, ftype::u8), num("SendEmail", 18, ftype::u8), num("FullScreen", 19, ftype::u8),
              num("Record", 36, ftype::u8), num("AlarmIO", 37, ftype::u8), num("FtpLink", 38, ftype::u8),
              num("c2CloudNotify", 39, ftype::u8), arr("RecordChannel_EX", 40, ftype::u32, 8),
              num("PushSwitch", 72, ftype::u8), num("sendToFTP", 73, ftype::u8), num("FtpVideoLink", 74, ftype::u8),
              num("CloudPicUpload", 75, ftype::u8), num("CloudVideoUpload", 76, ftype::u8),
              num("FTPUpload", 77, ftype::u8)}
{
}

// The answer depends on two facts about the device: its type selects the page, and its number of
// outputs sets the length of AlarmOutManager. Too many outputs end the query before anything is
// sent, with the old state dropped.
std::string AlarmIO::QueryAll(param_call& call, bool defaults)
{
    const auto n = alarm_outputs(call);
    if (!n) {
        call.state().forget();
        return kErr;
    }
    const uint32_t page = call.device_type() == 4 ? kPageIOType4 : kPageIO;
    std::string out = list_query(call, page, kIOSize, defaults, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        to_json(fields_, r, kIOSize, o);
        // With a single output the array is left out of the answer.
        if (*n > 1)
            field_to_json(arr("AlarmOutManager", 20, ftype::u8, static_cast<uint16_t>(*n)), r, o);
        return true;
    });
    // SaveAll reads both values back, so it writes to the page that was queried, 531 for a type 4
    // device, with the same array length.
    call.state().count = *n;
    call.state().flag = static_cast<int>(page);
    return out;
}

int AlarmIO::SaveAll(param_call& call, const std::string& json)
{
    const int n = call.state().count;
    const auto page = static_cast<uint32_t>(call.state().flag);
    const field outs = arr("AlarmOutManager", 20, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, page, kIOSize, [&](size_t, const Json::Value& e, record& r) {
        if (!from_json(fields_, e, r.data(), r.size()))
            return false;
        // With no outputs, or no array in the element, the output bytes of the record stay as they
        // are.
        return n == 0 || !e.isMember("AlarmOutManager") || field_from_json(outs, e["AlarmOutManager"], r.data());
    });
}

// ---------------------------------------------------------------------------------------------

AlarmNewIO::AlarmNewIO() : CParamBase(kPageNewIO), inputs_{input_layout(0), input_layout(1), input_layout(2)} {}

// Each record holds three inputs, so n records give 3 * n objects, grouped by input and not by
// record.
std::string AlarmNewIO::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    const std::string fail = settle(s, call.query(kPageNewIO, -1, kNewIOSize, defaults, got));
    if (!fail.empty())
        return fail;
    s.list = std::move(got);
    const size_t n = s.list.size();
    Json::Value a(Json::arrayValue);
    // k / n is the input and k % n the record: with 4 records, k = 5 is input 1 of record 1. An
    // empty list never enters the loop, so there is no division by zero.
    for (size_t k = 0; k < 3 * n; ++k) {
        Json::Value o(Json::objectValue);
        to_json(inputs_[k / n], s.list[k % n].data(), kNewIOSize, o);
        a.append(o);
    }
    s.queried = true;
    return write(a);
}

int AlarmNewIO::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    const size_t n = s.list.size();
    // The size limit keeps k / n below 3. It also covers an empty list, where only an empty array
    // passes and the loop is skipped. A shorter array is accepted and edits just the inputs it
    // reaches.
    if (!v || !v->isArray() || v->size() > 3 * n)
        return kSaveFailed;
    // Edits go to a copy, so a bad element leaves the kept records untouched. Up to three elements
    // change the same record, one per input, and their edits add up before the whole list is sent
    // in one call.
    record_list edited = s.list;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        record& r = edited[k % n];
        if (!from_json(inputs_[k / n], (*v)[k], r.data(), r.size()))
            return kSaveFailed;
        set_struct_size(r, kNewIOSize);
    }
    const int r = save_result(call.set(kPageNewIO, nullptr, edited));
    if (r == kSaved)
        s.list = std::move(edited);
    return r;
}

// ---------------------------------------------------------------------------------------------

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

// Bit 30 is tested first and wins when both bits are set: 0x40000100 gives 1, 0x100 gives 0, and a
// word with neither bit gives 2.
int AlarmMotion::form_of(uint32_t word)
{
    if (word & (1u << 30))
        return 1;
    if (word & (1u << 8))
        return 0;
    return 2;
}

// Takes the output count from the page state, so a caller has to store it before converting.
// Returns false only when the polygon area cannot be converted.
bool AlarmMotion::to_object(const param_call& call, const record& r, int ch, int form, Json::Value& o) const
{
    const int n = call.state().count;
    o["ch"] = ch;
    to_json(head_, r.data(), kMotionSize, o);
    if (n > 0)
        field_to_json(arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n)), r.data(), o);
    // The object gets exactly one region key. Rectangles and blocks both start at byte 72, so the
    // same bytes give different regions depending on the form, and a wrong form would misread
    // them.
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
    call.state().count = *n;
    return list_query(call, kPageMotion, kMotionSize, defaults, [&](size_t i, Json::Value& o) {
        // SaveAll takes the form from this same word at byte 196, so while the status is unchanged
        // an element can be sent back with the region key it came with.
        const auto rpt = call.channel_status(static_cast<int>(i));
        return to_object(call, call.state().list[i], static_cast<int>(i), form_of(wznet::load_le32(rpt.data() + 196)),
                         o);
    });
}

// Works only after a query has filled the list, and only for a channel within it. The new record
// goes into that list, not into a separate slot as on the image page.
std::string AlarmMotion::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    if (!s.queried || channel < 0 || static_cast<size_t>(channel) >= s.list.size())
        return kErr;
    const auto n = alarm_outputs(call);
    if (!n)
        return kErr;
    record_list got;
    const std::string fail = settle(s, call.query(kPageMotion, channel, kMotionSize, false, got));
    if (!fail.empty())
        return fail;
    for (const auto& g : got)
        spread_by_selector(g, s.list);
    s.queried = true;
    s.count = *n;
    const auto rpt = call.channel_status(channel);
    Json::Value o;
    // The object is made from the merged list entry, so the caller sees the record that is now
    // kept for the channel.
    if (!to_object(call, s.list[static_cast<size_t>(channel)], channel, form_of(wznet::load_le32(rpt.data() + 52)), o))
        return kErr;
    return write(o);
}

int AlarmMotion::SaveAll(param_call& call, const std::string& json)
{
    const int n = call.state().count;
    const field outs = arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, kPageMotion, kMotionSize, [&](size_t k, const Json::Value& e, record& r) {
        // The status is looked up by the position k; the element's own ch is not read, so
        // reordering the array would pair a region with another channel's form.
        const auto rpt = call.channel_status(static_cast<int>(k));
        const int form = form_of(wznet::load_le32(rpt.data() + 196));
        // The two layouts lie on either side of the region, which starts at byte 72, and the tail
        // begins at 272. Neither of them touches the region bytes, which are left to the
        // form-specific step at the end.
        if (!from_json(head_, e, r.data(), r.size()) || !from_json(tail_, e, r.data(), r.size()))
            return false;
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
