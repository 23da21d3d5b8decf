/*
 * Serves the PIR and flood light pages, whose records mix fixed fields with a detection region
 * that has two JSON forms. Queries show both forms, while a save reads just the one that the
 * record's MbRow selects, so a caller can send back the object it got. The page state links the
 * calls: queries fill its record list and saves edit those records through list_save. AlarmPIR
 * also depends on the device's number of alarm outputs, which it asks for before each query and
 * keeps in the state for the save.
 */
#include "sensor_pages.h"

#include "alarm_pages.h"
#include "detect_region.h"
#include "live_pages.h"

namespace jtparam {

namespace {

constexpr uint32_t kPagePIR = 723, kPageFlood = 838;
constexpr uint32_t kPIRSize = 472, kFloodSize = 628;
// In both records the next field starts 200 bytes after the region, at 272 and at 600, so a region
// must not grow past that.
constexpr size_t kPIRRegion = 72, kFloodRegion = 400;

// Rows 200, 201 and 202 act as markers for the rectangle form; another value, such as 18, means
// the block form.
bool rect_form(uint8_t mb_row) { return mb_row >= 200 && mb_row <= 202; }

void both_regions(const uint8_t* r, size_t at, Json::Value& o)
{
    o["BlockRegion"] = block_region_json(r, at);
    o["RectRegion"] = rect_region_json(r, at);
}

// A missing member counts as success and leaves the region as it was. The form that MbRow does not
// select is ignored even when it is present.
bool region_from(const Json::Value& e, uint8_t* r, size_t at, uint8_t mb_row)
{
    if (rect_form(mb_row))
        return !e.isMember("RectRegion") || rect_region_from(e["RectRegion"], r, at);
    return !e.isMember("BlockRegion") || block_region_from(e["BlockRegion"], r, at);
}

}  // namespace

// Three parts of the record are left out of this layout: AlarmOutManager at 56, whose length is
// known only at run time, the region at 72, and the points of DetectArea from 440.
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

void AlarmPIR::to_object(const record& r, int ch, int outputs, Json::Value& o) const
{
    o["ch"] = ch;
    to_json(fields_, r.data(), kPIRSize, o);
    if (outputs > 0)
        field_to_json(arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(outputs)), r.data(), o);
    both_regions(r.data(), kPIRRegion, o);
    Json::Value pts(Json::arrayValue);
    // Each point takes four bytes, x before y. The last one, k = 7, has x at 468 and y at 470 and
    // so ends at 472, the record size.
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
    // Without the output count the records could not be rendered in full, so the old state is
    // dropped and the query ends here.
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
    // One channel can be refreshed only inside a list that an earlier query has filled, and the
    // channel must be an index into it.
    if (!s.queried || channel < 0 || static_cast<size_t>(channel) >= s.list.size())
        return kErr;
    const auto n = alarm_outputs(call);
    if (!n)
        return kErr;
    record_list got;
    const std::string fail = settle(s, call.query(kPagePIR, channel, kPIRSize, false, got));
    if (!fail.empty())
        return fail;
    // The reply is merged into the list and the answer is then built from the list entry, so the
    // caller sees the same record that a later SaveAll will edit.
    for (const auto& g : got)
        spread_by_selector(g, s.list);
    s.queried = true;
    s.count = *n;
    Json::Value o;
    to_object(s.list[static_cast<size_t>(channel)], channel, *n, o);
    return write(o);
}

int AlarmPIR::SaveAll(param_call& call, const std::string& json)
{
    // Uses the count from the last query instead of asking the device again, so the array is read
    // with the length it was shown with.
    const int n = call.state().count;
    const field outs = arr("AlarmOutManager", 56, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, kPagePIR, kPIRSize, [&](size_t, const Json::Value& e, record& r) {
        if (!from_json(fields_, e, r.data(), r.size()))
            return false;
        if (n > 0 && e.isMember("AlarmOutManager") && !field_from_json(outs, e["AlarmOutManager"], r.data()))
            return false;
        if (!region_from(e, r.data(), kPIRRegion, r[52]))
            return false;
        if (e.isMember("DetectArea")) {
            const Json::Value& pts = e["DetectArea"];
            if (!pts.isArray())
                return false;
            // Points after the eighth are ignored, and a shorter array leaves the remaining points
            // alone: three points change bytes 440 to 451 only.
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

FloodLight::FloodLight()
    : CParamBase(kPageFlood),
      fields_{num("BrightTime", 8, ftype::u8), num("FloodLightMode", 9, ftype::u8), num("FloodLightValue", 10, ftype::u8),
              num("FloodLightSwitch", 11, ftype::u8), num("StrobeFrequency", 12, ftype::u8),
              num("MbRow", 13, ftype::u8, Q), num("MbCol", 14, ftype::u8, Q), num("Sensitivity", 15, ftype::u8),
              week("Flood", 16, 48, 1, 0), num("AlarmOutTime", 600, ftype::u8), num("RecordDelayTime", 601, ftype::u8),
              num("EmailLink", 602, ftype::u8), num("RecordSwitch", 603, ftype::u8), num("AlarmOut", 604, ftype::u8),
              num("SensitivityExNight", 605, ftype::u8), num("loudAlarmLink", 606, ftype::u8),
              num("SirenSwitch", 607, ftype::u8), num("SirenValue", 608, ftype::u8), num("SirenTime", 609, ftype::u8),
              num("ColorImageCtrl", 611, ftype::u8), num("PageBit", 613, ftype::u8),
              num("WirelessLightMode", 614, ftype::u8), num("HideBit", 617, ftype::u8)}
{
    // Flood is the one week field of this layout, so no other schedule shares its bytes, unlike
    // the weeks of RecPlan, which are used as week() returns them.
    for (auto& f : fields_)
        if (f.form == fform::week)
            f.whole_slot = true;
}

std::string FloodLight::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageFlood, kFloodSize, defaults, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        to_json(fields_, r, kFloodSize, o);
        both_regions(r, kFloodRegion, o);
        return true;
    });
}

int FloodLight::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageFlood, kFloodSize, [&](size_t, const Json::Value& e, record& r) {
        // The region is read only if the plain fields were accepted. Byte 13 is this record's
        // MbRow, where the PIR record has it at 52.
        return from_json(fields_, e, r.data(), r.size()) && region_from(e, r.data(), kFloodRegion, r[13]);
    });
}

}  // namespace jtparam
