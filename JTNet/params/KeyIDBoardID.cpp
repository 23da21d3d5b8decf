/*
 * Reads and writes one 32-byte record. The query sends a condition record of the same size, turns
 * the answer into JSON and keeps the raw record in the page state; the save copies the JSON into a
 * record, stamps its size and sends it.
 */
#include "KeyIDBoardID.h"

#include "le_bytes.h"
#include "param_records.h"

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageKey = 582, kKeySize = 32;

}  // namespace

KeyIDBoardID::KeyIDBoardID() : CParamBase(kPageKey) {}

std::string KeyIDBoardID::QueryAll(param_call& call, bool)
{
    page_state& s = call.state();
    s.forget();
    record cond(kKeySize, 0), rec;
    wznet::store_le32(cond.data(), kKeySize);
    const std::string fail = settle(s, call.query_head(kPageKey, cond, kKeySize, rec));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    o["KeyID"] = static_cast<Json::UInt>(wznet::load_le32(rec.data() + 4));
    // The id is shown only when its first byte is printable ASCII (0x20 to 0x7E); a field that
    // starts with 0x00 or 0xFF gives an empty string.
    o["BoardID"] = rec[8] >= 0x20 && rec[8] <= 0x7E ? get_text(rec.data() + 8, 16) : std::string();
    o["DeviceType"] = rec[24];
    s.own = std::move(rec);
    s.queried = true;
    return write(o);
}

int KeyIDBoardID::SaveAll(param_call& call, const std::string& json)
{
    return one_record_save(
        call, json,
        [this](const Json::Value& v, record& r) {
            if (!from_json({num("KeyID", 4, ftype::u32), num("DeviceType", 24, ftype::u8)}, v, r.data(), r.size()))
                return false;
            if (v.isMember("BoardID")) {
                const Json::Value& b = v["BoardID"];
                if (!b.isString())
                    return false;
                // The field always ends with a zero byte.
                const std::string id = b.asString().substr(0, 15);
                // Clearing all 16 bytes first keeps the tail of a longer old id from showing
                // behind a shorter one.
                std::memset(r.data() + 8, 0, 16);
                std::memcpy(r.data() + 8, id.data(), id.size());
            }
            set_struct_size(r, kKeySize);
            return true;
        },
        [&call, this](record& r) { return call.set_one(kPageKey, r); });
}

}  // namespace jtparam
