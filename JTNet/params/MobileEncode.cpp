/*
 * Shows and saves the mobile stream settings from one of two pages. A bit in the device's
 * information decides at query time between area records, which also carry a rectangle, and plain
 * encoding records. The choice is kept in the page state's flag and SaveAll follows it, so a save
 * goes to the page that was last queried.
 */
#include "MobileEncode.h"

#include "encode_layout.h"

namespace jtparam {

MobileEncode::MobileEncode()
    : CParamBase(kPageMobile), fields_(encode_layout(0, QS, 0, 0, QS)), area_fields_(encode_layout(20, QS, 0, 0, QS)),
      rect_fields_{num("x", 12, ftype::s16), num("y", 14, ftype::s16), num("w", 16, ftype::s16), num("h", 18, ftype::s16)}
{
    // Added to the area layout only; the plain record is read and saved without these fields.
    area_fields_.push_back(num("areaSwitch", 152, ftype::u8));
    area_fields_.push_back(num("res_w", 8, ftype::s16, Q));
    area_fields_.push_back(num("res_h", 10, ftype::s16, Q));
}

std::string MobileEncode::QueryAll(param_call& call, bool defaults)
{
    const int area = (call.info_u32(kAreaCaps) & kAreaBit) ? 1 : 0;
    const int tv = call.info_u8(kTvSystem);
    std::string out;
    if (area) {
        // The area page has no default values: its current ones answer both queries.
        out = list_query(call, kPageArea, kAreaSize, false, [&](size_t i, Json::Value& o) {
            const uint8_t* r = call.state().list[i].data();
            o["ch"] = static_cast<int>(i);
            o["TvSystem"] = tv;
            to_json(area_fields_, r, kAreaSize, o);
            Json::Value rect(Json::objectValue);
            to_json(rect_fields_, r, kAreaSize, rect);
            o["rect"] = rect;
            return true;
        });
    } else {
        out = list_query(call, kPageMobile, kEncodeSize, defaults, [&](size_t i, Json::Value& o) {
            o["ch"] = static_cast<int>(i);
            o["TvSystem"] = tv;
            to_json(fields_, call.state().list[i].data(), kEncodeSize, o);
            return true;
        });
    }
    // SaveAll reads this flag instead of asking the device information again.
    call.state().flag = area;
    return out;
}

int MobileEncode::SaveAll(param_call& call, const std::string& json)
{
    if (call.state().flag) {
        return list_save(call, json, kPageArea, kAreaSize, [&](size_t, const Json::Value& e, record& r) {
            if (!from_json(area_fields_, e, r.data(), r.size()))
                return false;
            // An entry without "rect" keeps the record's rectangle; one that has it must convert,
            // or the entry is refused.
            return !e.isMember("rect") || from_json(rect_fields_, e["rect"], r.data(), r.size());
        });
    }
    return layout_list_save(call, json, kPageMobile, kEncodeSize, reader_);
}

}  // namespace jtparam
