/*
 * Parses JSON text, reads request members out of it, writes JSON back as text and turns
 * fixed-layout bytes into JSON values. A caller passes text to parse_json, wraps the value in a
 * request and reads members by key. The typed readers go through raw, which hands out a shared
 * null for an absent key, and they throw bad_request for a type they cannot read. Results leave
 * through write_styled or write_compact, then copy_out. The numbers of record_view are all built
 * from u8, where their bounds check sits.
 */
#include "json_io.h"

#include "json_util.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace jtapi {

std::optional<Json::Value> parse_json(const char* text, size_t length)
{
    Json::Value v;
    if (!text || !wznet::jparse(std::string_view(text, length), v))
        return std::nullopt;
    return v;
}

std::optional<Json::Value> parse_json(const char* text)
{
    return text ? parse_json(text, std::strlen(text)) : std::nullopt;
}

namespace {

// One static value that outlives every request, so raw can return a reference even when there is
// no member to refer to.
const Json::Value& null_value()
{
    static const Json::Value v;
    return v;
}

}  // namespace

// Keeps a reference, not a copy, so the value must outlive the request. A null value is accepted
// and reads as an object without members.
request::request(const Json::Value& v) : v_(v)
{
    if (!v_.isObject() && !v_.isNull())
        throw bad_request("request is not an object");
}

const Json::Value& request::raw(const char* key) const
{
    if (!v_.isObject())
        return null_value();
    const Json::Value* found = v_.find(key, key + std::strlen(key));
    return found ? *found : null_value();
}

bool request::has(const char* key) const { return !raw(key).isNull(); }

std::string request::text(const char* key) const
{
    const Json::Value& v = raw(key);
    if (v.isNull())
        return {};
    if (v.isString() || v.isNumeric() || v.isBool())
        return v.asString();
    throw bad_request(key);
}

uint64_t request::uint(const char* key) const
{
    const Json::Value& v = raw(key);
    if (v.isNull())
        return 0;
    if (v.isBool())
        return v.asBool() ? 1 : 0;
    // An integral double such as 3.0 already passes here; 3.7 goes on to the next test and is cut
    // to 3, while -5 fails both and throws.
    if (v.isUInt64())
        return v.asUInt64();
    if (v.isDouble() && v.asDouble() >= 0 && v.asDouble() < 18446744073709551616.0)
        return static_cast<uint64_t>(v.asDouble());
    throw bad_request(key);
}

int64_t request::integer(const char* key) const
{
    const Json::Value& v = raw(key);
    if (v.isNull())
        return 0;
    if (v.isBool())
        return v.asBool() ? 1 : 0;
    if (v.isInt64())
        return v.asInt64();
    // The bounds keep the cast defined, since a double outside the 64-bit range has no valid
    // conversion.
    if (v.isDouble() && v.asDouble() > -9223372036854775808.0 && v.asDouble() < 9223372036854775808.0)
        return static_cast<int64_t>(v.asDouble());
    throw bad_request(key);
}

bool request::boolean(const char* key) const
{
    const Json::Value& v = raw(key);
    if (v.isNull())
        return false;
    if (v.isBool())
        return v.asBool();
    if (v.isNumeric())
        return v.asDouble() != 0;
    throw bad_request(key);
}

std::string write_styled(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    return Json::writeString(w, v);
}

std::string write_compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["commentStyle"] = "None";
    w["indentation"] = "";
    return Json::writeString(w, v);
}

int copy_out(const std::string& text, char* buffer, int length)
{
    // The terminating zero needs a byte too: "hello" has 5 characters, so a length of 5 is refused
    // and 6 is enough.
    if (!buffer || length <= 0 || text.empty() || text.size() >= static_cast<size_t>(length))
        return -6;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

uint8_t record_view::u8(size_t off) const { return off < n_ ? p_[off] : 0; }

// Low byte first: bytes 34 12 (hex) read as 0x1234. A byte past the end counts as 0, also in the
// wider reads built on this.
uint16_t record_view::u16(size_t off) const { return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8)); }

uint32_t record_view::u32(size_t off) const
{
    return static_cast<uint32_t>(u16(off)) | (static_cast<uint32_t>(u16(off + 2)) << 16);
}

uint64_t record_view::u64(size_t off) const
{
    return static_cast<uint64_t>(u32(off)) | (static_cast<uint64_t>(u32(off + 4)) << 32);
}

std::string record_view::text(size_t off, size_t width) const
{
    if (off >= n_)
        return {};
    const size_t avail = std::min(width, n_ - off);
    const char* s = reinterpret_cast<const char*>(p_ + off);
    return std::string(s, strnlen(s, avail));
}

bool starts_alnum(const std::string& s)
{
    if (s.empty())
        return false;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string record_view::name_text(size_t off, size_t width) const
{
    std::string t = text(off, width);
    return starts_alnum(t) ? t : std::string();
}

std::string record_view::alarm_time(size_t off) const
{
    // Seven bytes are read: a 16-bit year, then month, day, hour, minute and second. Even the
    // largest values make only 25 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d-%02d-%02d", u16(off), u8(off + 2), u8(off + 3), u8(off + 4),
                  u8(off + 5), u8(off + 6));
    return buf;
}

Json::Value u8_array(const record_view& r, size_t off, int n)
{
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        a.append(r.u8(off + static_cast<size_t>(i)));
    return a;
}

Json::Value u32_array(const record_view& r, size_t off, int n)
{
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        a.append(r.u32(off + 4 * static_cast<size_t>(i)));
    return a;
}

Json::Value i32_array(const record_view& r, size_t off, int n)
{
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < n; ++i)
        a.append(r.i32(off + 4 * static_cast<size_t>(i)));
    return a;
}

uint32_t number_u32(const Json::Value& n)
{
    // Keeps the low 32 bits: 4294967297 gives 1 and -1 gives 4294967295. Text and fractions give 0
    // instead of throwing as request does.
    if (n.isUInt64())
        return static_cast<uint32_t>(n.asUInt64());
    if (n.isInt64())
        return static_cast<uint32_t>(n.asInt64());
    if (n.isBool())
        return n.asBool() ? 1 : 0;
    return 0;
}

uint32_t member_u32(const Json::Value& v, const char* key)
{
    if (!v.isObject())
        return 0;
    const Json::Value* m = v.find(key, key + std::strlen(key));
    return m ? number_u32(*m) : 0;
}

}  // namespace jtapi
