/*
 * Turns the two recording pages into JSON arrays, one object per channel, and back. A query keeps
 * the device's records in the page state of the call, and a save edits copies of those records, so
 * QueryAll has to come before SaveAll and bytes without a JSON member go back as they were read.
 * RecConfig runs the whole exchange itself, as its request also carries a head block for the
 * device. RecPlan hands callbacks to list_query and list_save and carries one flag from the query
 * to the save.
 */
#include "record_pages.h"

namespace jtparam {

namespace {

constexpr uint32_t kPageRecConfig = 519, kPageRecPlan = 520;
constexpr uint32_t kRecConfigSize = 116, kHeadSize = 8, kRecPlanSize = 2268;
constexpr size_t kSmartEnable = 136, kScheduleMode = 137;

}  // namespace

RecConfig::RecConfig()
    : CParamBase(kPageRecConfig),
      head_{num("RecordMode", 4, ftype::u8), num("PackTime", 5, ftype::u8), num("PreRecordTime", 6, ftype::u8),
            num("RedundanceRec", 7, ftype::u8)},
      fields_{num("ChnCloseOrOpen", 8, ftype::u8), num("RecordStreamMode", 9, ftype::u8),
              num("PreRecSwitch", 10, ftype::u8), num("RecordAudioEnable", 11, ftype::u8),
              items("FrameRateMin", 12, ftype::u8, 8, 12, Q), items("FrameRateMax", 13, ftype::u8, 8, 12, Q),
              items("ResolutionWidth", 16, ftype::u16, 8, 12, Q), items("ResolutionHight", 18, ftype::u16, 8, 12, Q),
              items("BitrateRange", 20, ftype::u32, 8, 12, Q), num("Num", 108, ftype::u8, Q),
              num("ResolutionIndex", 109, ftype::u8), num("OffLineRecSwitch", 111, ftype::u8),
              num("EncTypeList", 113, ftype::u8, Q), num("EncTypeVal", 114, ftype::u8), num("pageBit", 115, ftype::u8, Q)}
{
}

std::string RecConfig::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    record head;
    const std::string fail = settle(s, call.query(kPageRecConfig, -1, kRecConfigSize, defaults, got, &head, kHeadSize));
    if (!fail.empty())
        return fail;
    s.list = std::move(got);
    s.head = std::move(head);
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < s.list.size(); ++i) {
        Json::Value o;
        o["ch"] = static_cast<int>(i);
        // The one head block is repeated in each channel's object, which is why SaveAll needs
        // "curCh" to know whose copy counts.
        to_json(head_, s.head.data(), kHeadSize, o);
        to_json(fields_, s.list[i].data(), kRecConfigSize, o);
        a.append(o);
    }
    s.queried = true;
    return write(a);
}

int RecConfig::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    // Elements are matched to records by position. A shorter array is allowed: the records after
    // its end are sent as they were queried.
    if (!v || !v->isArray() || v->empty() || v->size() > s.list.size() || !(*v)[0].isObject())
        return kSaveFailed;
    int64_t cur = 0;
    // "curCh" is read from the first element only and names the element whose head members are
    // used. With four elements and "curCh" 2, "RecordMode" comes from the third, and the other
    // three copies are ignored.
    if (!read_int((*v)[0]["curCh"], cur) || cur < 0 || cur >= static_cast<int64_t>(v->size()))
        return kSaveFailed;
    // The edits go to copies, so a bad value in a later element leaves the queried state
    // untouched.
    record_list edited = s.list;
    record head = s.head;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        const Json::Value& e = (*v)[k];
        if (!from_json(fields_, e, edited[k].data(), edited[k].size()))
            return kSaveFailed;
        set_struct_size(edited[k], kRecConfigSize);
    }
    if (!from_json(head_, (*v)[static_cast<Json::ArrayIndex>(cur)], head.data(), head.size()))
        return kSaveFailed;
    set_struct_size(head, kHeadSize);
    const int r = save_result(call.set(kPageRecConfig, &head, edited));
    // The state follows only a successful save, so the next save starts from what the device
    // accepted.
    if (r == kSaved) {
        s.list = std::move(edited);
        s.head = std::move(head);
    }
    return r;
}

// Normal, Motion, Alarm and Pir start at the same offset 348 and differ only in the last argument,
// so their shared bytes can't be moved or resized for one alone.
RecPlan::RecPlan()
    : CParamBase(kPageRecPlan),
      always_{num("SmartScheduleEnable", kSmartEnable, ftype::u8, Q), num("ScheduleMode", kScheduleMode, ftype::u8),
              num("onlySDexit", 138, ftype::u8, Q), num("PageBit", 139, ftype::u8, Q),
              week("Normal", 348, 48, 1, 0), week("Motion", 348, 48, 1, 1), week("Alarm", 348, 48, 1, 2),
              week("Pir", 348, 48, 1, 7), week("Intelligent", 732, 192, 4, 0)},
      smart_{items("SmartNormalResolution", 140, ftype::u8, 7, 1), items("SmartAlarmResolution", 148, ftype::u8, 7, 1),
             items("SmartNormalHour", 156, ftype::s32, 7, 4), items("SmartAlarmHour", 188, ftype::s32, 7, 4)},
      subs_{items("SubNormalHour", 220, ftype::s32, 7, 4), items("SubMotionHour", 252, ftype::s32, 7, 4)}
{
}

std::string RecPlan::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    // Cleared first because the callback can only set it; one record with a nonzero byte 136 is
    // enough.
    s.flag = 0;
    std::string out = list_query(call, kPageRecPlan, kRecPlanSize, defaults, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        to_json(always_, r, kRecPlanSize, o);
        to_json(subs_, r, kRecPlanSize, o);
        if (r[kSmartEnable]) {
            to_json(smart_, r, kRecPlanSize, o);
            call.state().flag = 1;
        }
        return true;
    });
    return out;
}

int RecPlan::SaveAll(param_call& call, const std::string& json)
{
    const int smart = call.state().flag;
    return list_save(call, json, kPageRecPlan, kRecPlanSize, [&](size_t, const Json::Value& e, record& r) {
        if (!from_json(always_, e, r.data(), r.size()) || !from_json(subs_, e, r.data(), r.size()))
            return false;
        // This test must follow the reading of always_, which may have just changed the mode. If
        // the record held 0 and the JSON sends "ScheduleMode" 1, the smart fields are read in the
        // same save.
        if (smart == 1 && r[kScheduleMode] == 1 && !from_json(smart_, e, r.data(), r.size()))
            return false;
        r[kSmartEnable] = static_cast<uint8_t>(smart);
        return true;
    });
}

}  // namespace jtparam
