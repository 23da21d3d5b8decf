/*
 * Converts fixed-size device records to JSON and back for three settings pages. The wizard query
 * keeps the raw record in the call's page state, and the wizard save edits a copy of that record,
 * so a query has to come first. The push page supplies just a field table and leaves the work to
 * its base class. The schedule page hands list_query and list_save a callback per list element,
 * and its save rewrites single bits inside each record.
 */
#include "wizard_pages.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageWizard = 720, kPagePush = 728, kRegistryPlanIPC = 160825, kDevicePlan = 520;
constexpr uint32_t kWizardSize = 184, kPushSize = 620, kPlanSize = 2268;
constexpr size_t kCity = 56, kCityWidth = 128;

// Each kind takes eight 32-bit values, 32 bytes in all, so kind k starts at 76 + 32 * k:
// smartAlarm (k = 5) is at 236, and the last array ends at 300, inside the 620-byte record.
layout push_layout()
{
    layout l{num("intellect", 10, ftype::u8), num("hddPush", 11, ftype::u8), num("hddPushSub", 12, ftype::u32)};
    const char* const kinds[] = {"motionAlarm", "pirAlarm", "videoLoss", "ioAlarm", "lowPower", "smartAlarm", "personAlarm"};
    for (uint32_t k = 0; k < 7; ++k)
        l.push_back(arr(kinds[k], 76 + 32 * k, ftype::s32, 8));
    return l;
}

// The isUInt64 branch covers masks with the top bit set, which do not fit the int64_t that
// read_int fills. Negative numbers are refused, and `out` is written only on success.
bool read_u64(const Json::Value& v, uint64_t& out)
{
    if (v.isUInt64()) {
        out = v.asUInt64();
        return true;
    }
    int64_t n = 0;
    if (!read_int(v, n) || n < 0)
        return false;
    out = static_cast<uint64_t>(n);
    return true;
}

// Tells where a kind's flag sits: `word` picks the table of 32-bit slots at 732 over the byte
// table at 348, and `bit` is the position inside the slot.
struct plan_kind {
    const char* name;
    bool word;
    uint8_t bit;
};
const plan_kind kPlanKinds[] = {{"Normal", false, 0}, {"Motion", false, 1}, {"Alarm", false, 2},
                                {"Pir", false, 7},    {"Sound", true, 6}};

}  // namespace

BootWizard::BootWizard()
    : RecordPage(kPageWizard, kWizardSize,
                 {num("selLanguage", 32, ftype::u8), num("selArea", 33, ftype::u8), num("TimeMode", 34, ftype::u8),
                  num("TimeDisplayMode", 35, ftype::u8), num("DateMode", 36, ftype::u8), num("TimeZone", 37, ftype::u8),
                  num("Frequency", 38, ftype::u8), num("NetworkTimeCheck", 39, ftype::u8)}),
      time_{num("Year", 8, ftype::u16), num("Month", 10, ftype::u8), num("Day", 11, ftype::u8), num("Hour", 12, ftype::u8),
            num("Minute", 13, ftype::u8), num("Second", 14, ftype::u8)}
{
}

std::string BootWizard::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record r;
    const std::string fail = settle(s, call.query_record(page_, size_, defaults, r));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue), t(Json::objectValue);
    to_json(fields_, r.data(), size_, o);
    to_json(time_, r.data(), size_, t);
    o["time"] = t;
    o["LanguageMask"] = static_cast<Json::UInt64>(wznet::load_le64(r.data() + 16));
    o["AreaMask"] = static_cast<Json::UInt64>(wznet::load_le64(r.data() + 24));
    const std::string city = get_text(r.data() + kCity, kCityWidth);
    // Only the first byte is tested for printable ASCII, so later bytes may be anything. A name
    // over 127 bytes, which leaves no room for its zero in the 128-byte field, is reported as
    // empty.
    o["cityName"] = r[kCity] >= 0x20 && r[kCity] < 0x7F && city.size() <= 127 ? city : std::string();
    s.own = std::move(r);
    s.queried = true;
    return write(o);
}

int BootWizard::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // Edits go to a copy, so a refusal further down leaves the kept record as the last query or
    // save left it.
    record r = s.own;
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    if (v->isMember("time") && !from_json(time_, (*v)["time"], r.data(), r.size()))
        return kSaveFailed;
    // A mask missing from the JSON keeps the value in the kept record.
    for (auto [key, off] : {std::pair<const char*, size_t>{"LanguageMask", 16}, {"AreaMask", 24}}) {
        if (!v->isMember(key))
            continue;
        uint64_t n = 0;
        if (!read_u64((*v)[key], n))
            return kSaveFailed;
        wznet::store_le64(r.data() + off, n);
    }
    if (v->isMember("cityName")) {
        // A name that does not fit with its zero is refused rather than sent empty.
        const Json::Value& c = (*v)["cityName"];
        if (!c.isString() || c.asString().size() >= kCityWidth)
            return kSaveFailed;
        // Clearing the whole field first keeps the old name's tail out: "Paris" written over
        // "Amsterdam" would otherwise read "Parisrdam".
        std::memset(r.data() + kCity, 0, kCityWidth);
        std::memcpy(r.data() + kCity, c.asString().data(), c.asString().size());
    }
    set_struct_size(r, size_);
    const int res = save_result(call.set_one(page_, r));
    // The kept record moves on only once the save succeeded, so the next save builds on what was
    // last accepted.
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

WZPushSubscription::WZPushSubscription() : RecordPage(kPagePush, kPushSize, push_layout()) {}

RecPlanIPC::RecPlanIPC() : CParamBase(kRegistryPlanIPC)
{
    // The byte kinds overlay the same 7 * 48 bytes at 348 and differ only in their bit; the word
    // kind has 7 * 192 bytes at 732, four per slot.
    for (const auto& k : kPlanKinds)
        weeks_.push_back(k.word ? week(k.name, 732, 192, 4, k.bit, Q) : week(k.name, 348, 48, 1, k.bit, Q));
}

std::string RecPlanIPC::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kDevicePlan, kPlanSize, defaults, [&](size_t i, Json::Value& o) {
        o["ch"] = static_cast<int>(i);
        to_json(weeks_, call.state().list[i].data(), kPlanSize, o);
        return true;
    });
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
                if (!read_int(lo.isArray() && d < lo.size() ? lo[d] : Json::Value(), l) ||
                    !read_int(hi.isArray() && d < hi.size() ? hi[d] : Json::Value(), h))
                    return false;
                // Lo carries slots 0 to 31 and Hi slots 32 to 47. The cast of Lo is cut to 32 bits
                // so a negative number does not spill into Hi's half: Lo = -1 with Hi = 1 sets
                // slots 0 to 32.
                const uint64_t mask = (static_cast<uint64_t>(l) & 0xFFFFFFFFu) | (static_cast<uint64_t>(h) << 32);
                // Only this kind's bit changes: the bits other pages own (RecPlan's) stay.
                for (size_t slot = 0; slot < 48; ++slot) {
                    const bool on = (mask >> slot) & 1;
                    if (k.word) {
                        // Day 2, slot 33 lies at 732 + 384 + 132 = 1248.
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
