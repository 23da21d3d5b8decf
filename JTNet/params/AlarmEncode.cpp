/*
 * Reads and writes two record lists as one JSON array joined by position: element i carries main
 * record i and, where one exists, alarm record i as its "AlarmStream". A query stores the pair
 * only after both requests succeed, and a save edits copies of that pair, so it needs an earlier
 * successful query. The two pages go out as separate requests, so a save can take effect on one
 * page alone.
 */
#include "AlarmEncode.h"

#include "encode_layout.h"

namespace jtparam {

AlarmEncode::AlarmEncode() : CParamBase(kPageAlarm), fields_(encode_layout(0, S, QS, Q, 0)) {}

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
    const auto v = parse_save(json);
    // Position picks the record: element k edits record k, and a shorter array leaves the later
    // records as cached.
    if (!v || !v->isArray() || v->size() > s.list.size())
        return kSaveFailed;
    record_list main = s.list, alarm = s.list2;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        const Json::Value& e = (*v)[k];
        if (!e.isObject() || !from_json(fields_, e, main[k].data(), kEncodeSize))
            return kSaveFailed;
        set_struct_size(main[k], kEncodeSize);
        if (e.isMember("AlarmStream")) {
            if (k >= alarm.size() || !from_json(fields_, e["AlarmStream"], alarm[k].data(), kEncodeSize))
                return kSaveFailed;
            set_struct_size(alarm[k], kEncodeSize);
        }
    }
    // The alarm list goes first, and if it fails the main list is not sent. Once it is saved,
    // list2 is updated at once, so the cache stays right for that page even when the main page
    // then fails.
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

}  // namespace jtparam
