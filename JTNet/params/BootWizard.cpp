/*
 * Reads and saves one single record, kept in the state's own, instead of a list per channel. The
 * one-byte settings go through the inherited layout and the clock through a second layout nested
 * under "time", while the two 64-bit masks and the city name are converted by hand. On save the
 * clock, the masks and the name are each optional.
 */
#include "BootWizard.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

// Tries the unsigned type first because masks with bit 63 set, such as 18446744073709551615, do
// not fit the int64_t that read_int fills. Other values take the signed path, where a negative
// number like -1 is refused.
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
    // The name is shown only when its first byte is printable ASCII and it has at most 127
    // characters; otherwise the client gets an empty name, while the cached record keeps the bytes
    // as received.
    o["cityName"] = r[kCity] >= 0x20 && r[kCity] < 0x7F && city.size() <= 127 ? city : std::string();
    s.own = std::move(r);
    s.queried = true;
    return write(o);
}

int BootWizard::SaveAll(param_call& call, const std::string& json)
{
    return one_record_save(
        call, json,
        [this](const Json::Value& v, record& r) {
            if (!from_json(fields_, v, r.data(), r.size()))
                return false;
            if (v.isMember("time") && !from_json(time_, v["time"], r.data(), r.size()))
                return false;
            for (auto [key, off] : {std::pair<const char*, size_t>{"LanguageMask", 16}, {"AreaMask", 24}}) {
                if (!v.isMember(key))
                    continue;
                uint64_t n = 0;
                if (!read_u64(v[key], n))
                    return false;
                wznet::store_le64(r.data() + off, n);
            }
            if (v.isMember("cityName")) {
                // A name that does not fit with its zero is refused rather than sent empty.
                const Json::Value& c = v["cityName"];
                if (!c.isString() || c.asString().size() >= kCityWidth)
                    return false;
                // The whole field is cleared before the copy, so no tail of a longer old name
                // survives. The size check above leaves at least one zero after the text.
                std::memset(r.data() + kCity, 0, kCityWidth);
                std::memcpy(r.data() + kCity, c.asString().data(), c.asString().size());
            }
            set_struct_size(r, size_);
            return true;
        },
        [&call, this](record& r) { return call.set_one(page_, r); });
}

}  // namespace jtparam
