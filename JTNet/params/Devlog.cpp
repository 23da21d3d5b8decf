/*
 * Searches the device's log. QueryAll packs the JSON condition into a 24-byte request, passes it
 * to the SDK with a callback that copies the reply body, and hands that body to entries, which
 * checks its header and turns each entry into JSON. The layout of an entry's details depends on
 * its main type. Nothing is kept in the page state, so each search stands alone.
 */
#include "Devlog.h"

#include "JTNet.h"
#include "le_bytes.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageLog = 160608;
constexpr size_t kConditionSize = 24, kEntrySize = 64, kMaxEntries = 100000;

std::string time_text(const uint8_t* t)
{
    // Even with every byte at its largest, as in 65535-255-255 255:255:255, the text has 25
    // characters and fits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", wznet::load_le16(t + 6), t[5], t[4], t[3], t[2],
                  t[1]);
    return buf;
}

// Text from `off` up to its NUL, never past the entry.
std::string entry_text(const uint8_t* e, size_t off) { return get_text(e + off, kEntrySize - off); }

// Fills the 8-byte time that time_text reads: second to month in bytes 1 to 5, the year
// little-endian in bytes 6 and 7, byte 0 untouched. The suffix picks the end of the range, as in
// "hour1" and "hour2"; 2024 is stored as E8 07. A negative or unreadable number refuses the whole
// condition.
bool put_time(const Json::Value& c, const char* suffix, uint8_t* t)
{
    const char* const names[] = {"second", "minute", "hour", "day", "month"};
    for (int i = 0; i < 5; ++i) {
        int64_t n = 0;
        if (!read_int(c[std::string(names[i]) + suffix], n) || n < 0)
            return false;
        t[1 + i] = static_cast<uint8_t>(n);
    }
    int64_t year = 0;
    if (!read_int(c[std::string("year") + suffix], year) || year < 0)
        return false;
    wznet::store_le16(t + 6, static_cast<uint16_t>(year));
    return true;
}

struct reply {
    bool called = false;
    std::vector<uint8_t> body;
};

void on_reply(const void* data, uint32_t length, void* user)
{
    auto* r = static_cast<reply*>(user);
    r->called = true;
    // The body is copied because QueryAll reads it only after the SDK call has returned.
    if (data && length)
        r->body.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

Json::Value log_info(const uint8_t* e)
{
    Json::Value i(Json::objectValue);
    // The details start at byte 16 and overlap between types, so byte 9 must choose how they are
    // read: byte 32, for example, starts an address in type 1 and a time in type 4.
    switch (e[9]) {
    case 0:
        i["UserName"] = entry_text(e, 16);
        i["TimeSrc"] = time_text(e + 28);
        i["TimeDst"] = time_text(e + 36);
        i["IPaddr"] = entry_text(e, 44);
        break;
    case 1:
        i["UserName"] = entry_text(e, 16);
        i["IPaddr"] = entry_text(e, 32);
        break;
    case 2:
        i["ChnID"] = static_cast<Json::UInt>(wznet::load_le32(e + 16));
        i["Record"] = e[20];
        break;
    case 3:
        i["UserName"] = entry_text(e, 16);
        i["DstUser"] = entry_text(e, 28);
        i["IPaddr"] = entry_text(e, 40);
        break;
    case 4:
        i["UserName"] = entry_text(e, 16);
        i["StartTime"] = time_text(e + 32);
        i["EndTime"] = time_text(e + 40);
        i["IPaddr"] = entry_text(e, 48);
        break;
    case 5:
        i["UserName"] = entry_text(e, 16);
        i["HddID"] = static_cast<Json::UInt>(wznet::load_le32(e + 28));
        i["SeriorNo"] = entry_text(e, 32);
        // Read as signed, so a byte of 0xFF shows as -1.
        i["Result"] = static_cast<int8_t>(e[47]);
        i["IPaddr"] = entry_text(e, 48);
        break;
    case 6:
        i["UserName"] = entry_text(e, 16);
        i["Record"] = e[32];
        i["IPaddr"] = entry_text(e, 48);
        break;
    default:
        break;
    }
    i["MaxSize"] = entry_text(e, 16);
    return i;
}

}  // namespace

Devlog::Devlog() : CParamBase(kPageLog) {}

std::optional<Json::Value> Devlog::entries(const uint8_t* body, size_t length)
{
    // The header is two 32-bit numbers, count and entry size; this check also keeps length - 8
    // below from wrapping round.
    if (length < 8)
        return std::nullopt;
    const auto count = static_cast<int32_t>(wznet::load_le32(body));
    const auto size = static_cast<int32_t>(wznet::load_le32(body + 4));
    if (count < 0 || static_cast<size_t>(count) > kMaxEntries || (count > 0 && size <= 0))
        return std::nullopt;
    // Multiplied in 64 bits so that large values cannot wrap and pass. Two entries of 64 bytes
    // need 128, so the body must have at least 136 bytes.
    if (static_cast<uint64_t>(count) * static_cast<uint64_t>(size > 0 ? size : 0) > length - 8)
        return std::nullopt;
    Json::Value a(Json::arrayValue);
    for (int32_t n = 0; n < count; ++n) {
        // Each entry is read through the 64-byte layout: a shorter one ends in zeros.
        uint8_t e[kEntrySize] = {};
        // The step between entries is the device's own size, while at most 64 bytes are copied:
        // with a size of 80, entry 1 starts at 88 and its last 16 bytes are ignored.
        std::memcpy(e, body + 8 + static_cast<size_t>(n) * static_cast<size_t>(size),
                    std::min<size_t>(static_cast<size_t>(size), kEntrySize));
        Json::Value o;
        o["time"] = time_text(e);
        o["Level"] = e[8];
        o["MainType"] = e[9];
        o["Operation"] = wznet::load_le16(e + 12);
        o["LogInfo"] = log_info(e);
        a.append(o);
    }
    return a;
}

std::string Devlog::QueryAll(param_call& call, const std::string& condition)
{
    const auto c = parse_save(condition);
    if (!c || !c->isObject())
        return kErr;
    uint8_t cond[kConditionSize] = {};
    int64_t main = 0, sub = 0;
    if (!put_time(*c, "1", cond) || !put_time(*c, "2", cond + 8) || !read_int((*c)["MainType"], main) ||
        !read_int((*c)["SubType"], sub))
        return kErr;
    wznet::store_le32(cond + 16, static_cast<uint32_t>(main));
    wznet::store_le16(cond + 20, static_cast<uint16_t>(sub));
    if (!call.connection())
        return kErr;
    // The reply lives on this stack frame and the callback writes into it, so the callback must
    // have finished when JTNetQueryLog returns.
    reply r;
    JTNetQueryLogParam p;
    std::memset(&p, 0, sizeof p);
    p.request = cond;
    p.user = &r;
    p.callback = &on_reply;
    if (!JTNetQueryLog(call.connection(), &p))
        return kErr;
    // Three outcomes without entries stay distinct: no body gives "suc", a body with a count of 0
    // gives a JSON null, and a body that does not fit its header gives the error.
    if (r.body.empty())
        return "suc";
    const auto list = entries(r.body.data(), r.body.size());
    if (!list)
        return kErr;
    if (list->empty())
        return write(Json::Value());
    Json::Value o;
    o["logArr"] = *list;
    return write(o);
}

}  // namespace jtparam
