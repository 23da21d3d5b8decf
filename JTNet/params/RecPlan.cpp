/*
 * Shows and saves each channel's weekly schedule. A query notes in the page state whether a
 * channel had the smart schedule switched on, and a save uses that note to decide whether smart
 * fields are read and what the enable byte becomes. A query must therefore come before a save.
 */
#include "RecPlan.h"

#include "param_pages.h"

namespace jtparam {

// Normal, Motion, Alarm and Pir share the same bytes from 348 and differ only in the bit: 0, 1, 2
// and 7.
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
    // Cleared first because the callback below can only set it: one smart channel makes it 1 for
    // the whole list.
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
        // r already holds the edited ScheduleMode here, since always_ was applied first.
        if (smart == 1 && r[kScheduleMode] == 1 && !from_json(smart_, e, r.data(), r.size()))
            return false;
        r[kSmartEnable] = static_cast<uint8_t>(smart);
        return true;
    });
}

}  // namespace jtparam
