/*
 * Queries and saves the encoding pages by running each record through a field list built once in
 * the page's constructor. A query leaves the records in the call's state, and a save patches JSON
 * members into those records before sending them, so the query has to come first. The main and sub
 * pages hand all of this to list_query and list_save. The alarm page handles two record lists
 * itself, and the mobile page picks one of two device pages when queried and keeps to that choice
 * when saving.
 */
#include "encode_pages.h"

namespace jtparam {

namespace {

constexpr uint32_t kEncodeSize = 132;
constexpr uint32_t kAreaSize = 160;
constexpr uint32_t kPageMain = 570, kPageSub = 571, kPageMobile = 572, kPageArea = 704, kPageAlarm = 815;
constexpr size_t kTvSystem = 167;
constexpr size_t kAreaCaps = 416;
constexpr uint32_t kAreaBit = 1u << 4;

// Lets encode_layout pass a direction of 0 for a key the page must neither show nor accept.
void add(layout& l, field f)
{
    if (f.dir)
        l.push_back(std::move(f));
}

}  // namespace

// `b` moves all offsets together, so one list serves a record that stands alone (0) as well as one
// embedded in a larger record (20 on the area page).
layout encode_layout(uint32_t b, uint8_t audio_enc, uint8_t amr, uint8_t sole, uint8_t video_switch)
{
    layout l;
    for (auto f : {num("BitRateMode", b + 8, ftype::u8), num("Bitrate", b + 9, ftype::u8),
                   num("CustomBitrate", b + 10, ftype::u16), num("BitrateType", b + 12, ftype::u8),
                   num("VideoQuality", b + 13, ftype::u8), num("AudioSwitch", b + 14, ftype::u8),
                   num("IFrameInterval", b + 16, ftype::u8), num("Fps", b + 17, ftype::u8),
                   num("ResolutionsetIndex", b + 18, ftype::u8), num("VideoEncType", b + 118, ftype::u8),
                   num("ProfileLevel", b + 119, ftype::u8), num("UsedEncType", b + 120, ftype::u8)})
        add(l, f);
    for (auto f : {num("Num", b + 15, ftype::u8, Q), num("HaveAudio", b + 19, ftype::u8, Q),
                   flag_bit("UseJPEG", b + 123, 0, Q), flag_bit("HideEncType", b + 123, 1, Q),
                   items("FrameRateMin", b + 20, ftype::u8, 8, 12, Q), items("FrameRateMax", b + 21, ftype::u8, 8, 12, Q),
                   items("ResolutionWidth", b + 24, ftype::u16, 8, 12, Q),
                   items("ResolutionHight", b + 26, ftype::u16, 8, 12, Q),
                   items("BitrateRange", b + 28, ftype::u32, 8, 12, Q)})
        add(l, f);
    add(l, num("AudioEncType", b + 117, ftype::u8, audio_enc));
    add(l, num("AMRSwitch", b + 121, ftype::u8, amr));
    add(l, num("SoleResolutionMode", b + 122, ftype::u8, sole));
    add(l, num("VideoSwitch", b + 116, ftype::u8, video_switch));
    return l;
}

// AudioEncType can be saved but is not shown, AMRSwitch goes both ways, SoleResolutionMode is
// shown only, and VideoSwitch is left out.
MainEncode::MainEncode() : CParamBase(kPageMain), fields_(encode_layout(0, S, QS, Q, 0)) {}

std::string MainEncode::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageMain, kEncodeSize, defaults, [&](size_t i, Json::Value& o) {
        o["ch"] = static_cast<int>(i);
        to_json(fields_, call.state().list[i].data(), kEncodeSize, o);
        return true;
    });
}

// The lambda takes its record by reference, so from_json changes just the members present in the
// element and the other bytes stay.
int MainEncode::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageMain, kEncodeSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

// Of the four variable keys this page has only VideoSwitch, shown and saved.
SubEncode::SubEncode() : CParamBase(kPageSub), fields_(encode_layout(0, 0, 0, 0, QS)) {}

std::string SubEncode::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageSub, kEncodeSize, defaults, [&](size_t i, Json::Value& o) {
        o["ch"] = static_cast<int>(i);
        to_json(fields_, call.state().list[i].data(), kEncodeSize, o);
        return true;
    });
}

int SubEncode::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageSub, kEncodeSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

AlarmEncode::AlarmEncode() : CParamBase(kPageAlarm), fields_(encode_layout(0, S, QS, Q, 0)) {}

// Needs both pages to answer: the state gets its lists only after the second query succeeds, and
// `queried` is set last, so a failure halfway does not mark the state as queried. The main records
// go to `list` and the alarm records to `list2`, the order SaveAll expects.
std::string AlarmEncode::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list alarm, main;
    std::string fail = settle(s, call.query(kPageAlarm, -1, kEncodeSize, defaults, alarm));
    if (!fail.empty())
        return fail;
    fail = settle(s, call.query(kPageMain, -1, kEncodeSize, defaults, main));
    if (!fail.empty())
        return fail;
    s.list = std::move(main);
    s.list2 = std::move(alarm);
    Json::Value a(Json::arrayValue);
    // The main list sets the number of elements. With 8 main and 4 alarm records, elements 0 to 3
    // carry an AlarmStream and 4 to 7 do not.
    for (size_t i = 0; i < s.list.size(); ++i) {
        Json::Value o;
        o["ch"] = static_cast<int>(i);
        to_json(fields_, s.list[i].data(), kEncodeSize, o);
        // A device with fewer alarm-stream records shows none for the rest.
        if (i < s.list2.size()) {
            Json::Value as;
            as["ch"] = static_cast<int>(i);
            to_json(fields_, s.list2[i].data(), kEncodeSize, as);
            o["AlarmStream"] = as;
        }
        a.append(o);
    }
    s.queried = true;
    return write(a);
}

int AlarmEncode::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    // Elements are matched to records by position; "ch" is not read. More elements than main
    // records are refused, which keeps main[k] in range, while fewer leave the remaining records
    // as queried.
    const auto v = parse_save(json);
    if (!v || !v->isArray() || v->size() > s.list.size())
        return kSaveFailed;
    // All edits go into copies, so a bad element in the middle of the array returns without having
    // sent anything or changed the stored lists.
    record_list main = s.list, alarm = s.list2;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        const Json::Value& e = (*v)[k];
        if (!e.isObject() || !from_json(fields_, e, main[k].data(), kEncodeSize))
            return kSaveFailed;
        // Writes the record size into the first 4 bytes. The fields of this layout start at byte
        // 8, so none of them is overwritten.
        set_struct_size(main[k], kEncodeSize);
        if (e.isMember("AlarmStream")) {
            if (k >= alarm.size() || !from_json(fields_, e["AlarmStream"], alarm[k].data(), kEncodeSize))
                return kSaveFailed;
            set_struct_size(alarm[k], kEncodeSize);
        }
    }
    // The alarm page is sent first, and its failure stops the save before the main page is
    // touched. Each stored list is replaced only after its own page was accepted, so after a
    // failure on the main page `list2` is new and `list` still old.
    if (!alarm.empty()) {
        const int r = save_result(call.set(kPageAlarm, nullptr, alarm));
        if (r != kSaved)
            return r;
        s.list2 = alarm;
    }
    const int r = save_result(call.set(kPageMain, nullptr, main));
    if (r == kSaved)
        s.list = std::move(main);
    return r;
}

// The area record wraps the encoding record: res_w and res_h at 8 to 11, the rectangle at 12 to
// 19, the 132 encoding bytes from 20 to 151, and areaSwitch right after them at 152.
MobileEncode::MobileEncode()
    : CParamBase(kPageMobile), fields_(encode_layout(0, QS, 0, 0, QS)), area_fields_(encode_layout(20, QS, 0, 0, QS)),
      rect_fields_{num("x", 12, ftype::s16), num("y", 14, ftype::s16), num("w", 16, ftype::s16), num("h", 18, ftype::s16)}
{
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
    // SaveAll reads this flag instead of asking the device information again, so records go back
    // to the page they came from. The two pages differ in record size, 160 against 132 bytes, and
    // in field offsets.
    call.state().flag = area;
    return out;
}

int MobileEncode::SaveAll(param_call& call, const std::string& json)
{
    if (call.state().flag) {
        return list_save(call, json, kPageArea, kAreaSize, [&](size_t, const Json::Value& e, record& r) {
            if (!from_json(area_fields_, e, r.data(), r.size()))
                return false;
            // "rect" has its own layout because its keys sit in a nested object. Without it the
            // rectangle stays as queried.
            return !e.isMember("rect") || from_json(rect_fields_, e["rect"], r.data(), r.size());
        });
    }
    return list_save(call, json, kPageMobile, kEncodeSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

}  // namespace jtparam
