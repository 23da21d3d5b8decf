/*
 * Shows and saves one flood light record per channel. Most values go through the field layout,
 * while the detection region at byte 400 has its own pair of converters, so each direction takes
 * two steps. The query fills the list in the page state that the save then edits.
 */
#include "FloodLight.h"

#include "detect_region.h"

namespace jtparam {

namespace {

constexpr uint32_t kPageFlood = 838, kFloodSize = 628;
constexpr size_t kFloodRegion = 400;

}  // namespace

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
    // The flag is set on the finished layout, so the query and the save treat the week field
    // alike.
    for (auto& f : fields_)
        if (f.form == fform::week)
            f.whole_slot = true;
}

std::string FloodLight::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageFlood, kFloodSize, defaults, [&](size_t i, Json::Value& o) {
        // The list is already filled when this runs, so index i is both the record and the channel
        // number.
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        to_json(fields_, r, kFloodSize, o);
        regions_json(r, kFloodRegion, o);
        return true;
    });
}

int FloodLight::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageFlood, kFloodSize, [&](size_t, const Json::Value& e, record& r) {
        // The region is read with the row count in byte 13 of the record, the field shown as
        // MbRow. The order matters: the layout edits the record first, and an element it refuses
        // never reaches the region.
        return from_json(fields_, e, r.data(), r.size()) && region_from(e, r.data(), kFloodRegion, r[13]);
    });
}

}  // namespace jtparam
