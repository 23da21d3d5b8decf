/*
 * Presents each cached record as three separate inputs and folds edited inputs back into their
 * records. The JSON array is grouped by input, not by record: first input 0 of every record, then
 * input 1, then input 2. Elements carry no index of their own, so QueryAll and SaveAll must use
 * the same position arithmetic.
 */
#include "AlarmNewIO.h"

#include "param_pages.h"

#include "detect_region.h"
#include "le_bytes.h"

namespace jtparam {

namespace {

// Places of input e within the record. The main blocks are 152 bytes apart, at 8, 160 and 312, and
// end at 464, where the per-input PTZ arrays begin. For e = 1 the block starts at 160 and
// AlarmLinkPtzEnable at 496.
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

AlarmNewIO::AlarmNewIO() : CParamBase(kPageNewIO), inputs_{input_layout(0), input_layout(1), input_layout(2)} {}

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
    // With 4 records, element 5 is input 5 / 4 = 1 of record 5 % 4 = 1. With no records the loop
    // does not run, so n is never a zero divisor.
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
    if (!v || !v->isArray() || v->size() > 3 * n)
        return kSaveFailed;
    record_list edited = s.list;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        // Up to three elements edit the same record, so the changes gather in one copy that is
        // sent once after the loop.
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

}  // namespace jtparam
