/*
 * Shows and saves selected schedule kinds, each stored as one bit in the slots of a day. A query
 * renders them through weeks_, which is built from the same table that the save walks. A save
 * reads a day's 48 slots from two integers, found under the kind's name with Lo and Hi appended.
 */
#include "RecPlanIPC.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

// word selects 4-byte slots from offset 732 instead of one-byte slots from 348.
struct plan_kind {
    const char* name;
    bool word;
    uint8_t bit;
};

const plan_kind kPlanKinds[] = {{"Normal", false, 0}, {"Motion", false, 1}, {"Alarm", false, 2},
                                {"Pir", false, 7},    {"Sound", true, 6}};

}  // namespace

RecPlanIPC::RecPlanIPC() : CParamBase(kRegistryPlanIPC)
{
    for (const auto& k : kPlanKinds)
        weeks_.push_back(k.word ? week(k.name, 732, 192, 4, k.bit, Q) : week(k.name, 348, 48, 1, k.bit, Q));
}

std::string RecPlanIPC::QueryAll(param_call& call, bool defaults)
{
    return channel_list_query(call, kDevicePlan, kPlanSize, defaults, weeks_);
}

int RecPlanIPC::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kDevicePlan, kPlanSize, [&](size_t, const Json::Value& e, record& r) {
        for (const auto& k : kPlanKinds) {
            const std::string lo_key = std::string(k.name) + "Lo", hi_key = std::string(k.name) + "Hi";
            const Json::Value &lo = e[lo_key], &hi = e[hi_key];
            // A kind the element does not name keeps the device's schedule.
            if (lo.isNull() && hi.isNull())
                continue;
            if ((!lo.isNull() && !lo.isArray()) || (!hi.isNull() && !hi.isArray()))
                return false;
            for (Json::ArrayIndex d = 0; d < 7; ++d) {
                int64_t l = 0, h = 0;
                // A day past the end of a short array is read as a null value.
                if (!read_int(lo.isArray() && d < lo.size() ? lo[d] : Json::Value(), l) ||
                    !read_int(hi.isArray() && d < hi.size() ? hi[d] : Json::Value(), h))
                    return false;
                // Slots 0 to 31 come from l, and 32 to 47 from the low 16 bits of h. Masking l
                // keeps a negative value from spreading ones into the upper half: -1 counts as
                // 0xFFFFFFFF.
                const uint64_t mask = (static_cast<uint64_t>(l) & 0xFFFFFFFFu) | (static_cast<uint64_t>(h) << 32);
                // Only this kind's bit changes: the bits other pages own (RecPlan's) stay.
                for (size_t slot = 0; slot < 48; ++slot) {
                    const bool on = (mask >> slot) & 1;
                    if (k.word) {
                        // Day 1, slot 2 lies at 732 + 192 + 8 = 932; in the byte table below it is
                        // 348 + 48 + 2 = 398.
                        uint8_t* p = r.data() + 732 + 192 * d + 4 * slot;
                        uint32_t w = wznet::load_le32(p);
                        w = on ? (w | (1u << k.bit)) : (w & ~(1u << k.bit));
                        wznet::store_le32(p, w);
                    } else {
                        uint8_t& b = r[348 + 48 * d + slot];
                        b = static_cast<uint8_t>(on ? (b | (1u << k.bit)) : (b & ~(1u << k.bit)));
                    }
                }
            }
        }
        return true;
    });
}

}  // namespace jtparam
