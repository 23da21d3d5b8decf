/*
 * Cuts device answers into parameter blocks and records and hands them to the caller's buffer or
 * callbacks. Structures may differ in size between device and caller, so blocks are fitted to the
 * size the caller expects, mostly through fit_block. Lengths read from an answer are checked
 * against the bytes left before they are used. Blocks and records passed to callbacks lie in local
 * buffers, so a callback must copy what it wants to keep.
 */
#include "rsp_parse.h"

#include "JTNet.h"

#include "le_bytes.h"
#include "net_log.h"

#include <algorithm>
#include <cstring>

namespace wznet {

namespace {

constexpr uint32_t kTypeKeepsLength = 524;
constexpr size_t kRecord84 = 84;
// Upper limit for a record length sent by the device, applied before buffers are sized from it.
constexpr size_t kMaxRecordLen = 1u << 20;

// A block of `have` bytes handed on as `want` bytes: zero-extended when shorter, its first u32
// then set to `want` (kept as the device sent it in a short block when `keep_short`).
std::vector<uint8_t> fit_block(const uint8_t* p, size_t have, size_t want, bool keep_short)
{
    // A longer block keeps its tail: 12 bytes wanted as 8 stay 12, with the first u32 set to 8.
    // For 8 bytes wanted as 12, four zeros follow and the u32 becomes 12, or stays 8 with
    // `keep_short`.
    std::vector<uint8_t> out(std::max(want, have));
    std::memcpy(out.data(), p, have);
    if (want >= 4 && !(have < want && keep_short))
        store_le32(out.data(), static_cast<uint32_t>(want));
    return out;
}

}  // namespace

// The body is a u32 total, a parameter block that starts with its own length, a u32 list length
// and the list elements. With a 16-byte block and one element of 20 bytes, the list length is 24,
// the total 44 and `len` 48. Returns 1 on success and 0 on a malformed body; records handed out
// before the bad spot are not taken back.
int ParseRspData(const uint8_t* body, size_t len, void* dest, uint32_t L, block_fn param_cb,
                 uint32_t M, block_fn list_cb, void* user, uint32_t param_type)
{
    if (!body || len <= 4 || load_le32(body) == 0 || load_le32(body) != len - 4)
        return 0;
    const bool keep = param_type == kTypeKeepsLength;
    size_t pos = 4;
    if (len - pos < 4)
        return 0;
    const size_t p = load_le32(body + pos);
    if (dest || param_cb) {
        if (p > len - pos || p < 4)
            return 0;
        std::vector<uint8_t> blk = fit_block(body + pos, p, L, keep);
        if (dest) {
            if (L)
                std::memcpy(dest, blk.data(), L);
        } else {
            param_cb(blk.data(), user);
        }
    }
    if (gEnableFrameData)
        write_net_log("---get paramters paramSize=%d listParamSize=%d\n", static_cast<int>(L), static_cast<int>(M));
    if (p > len - pos)
        return 0;
    pos += p;
    if (pos == len || !list_cb) {
        if (gEnableFrameData)
            write_net_log("---get paramters true\n");
        return 1;
    }
    if (len - pos < 4)
        return 0;
    const size_t h = load_le32(body + pos);
    if (h > len - pos - 4)
        return 0;
    const size_t end = pos + 4 + h;
    pos += 4;
    if (gEnableFrameData)
        write_net_log("---get paramters pos=%d posEnd=%d\n", static_cast<int>(pos), static_cast<int>(end));
    for (int index = 1; pos < end; ++index) {
        if (end - pos < 8)
            return 0;
        // An element has two lengths: e spans the whole element, s the record at its front. Only s
        // bytes are delivered, but the position moves on by e, so extra bytes behind the record
        // are skipped.
        const size_t e = load_le32(body + pos);
        const size_t elem = pos + 4;
        if (e < 4 || e > end - elem)
            return 0;
        const size_t s = load_le32(body + elem);
        if (s > e || s < 4)
            return 0;
        if (gEnableFrameData)
            write_net_log("---get paramters count=%d rspListElementSize=%d rspListParamSize=%d\n", index,
                          static_cast<int>(e), static_cast<int>(s));
        std::vector<uint8_t> el = fit_block(body + elem, s, M, keep);
        list_cb(el.data(), user);
        pos = elem + e;
    }
    if (gEnableFrameData)
        write_net_log("*****get paramters true\n");
    return 1;
}

// With `dest` the body is a u32 size followed by data; without it, the body is records whose first
// u32 is their length, and `len` must be a multiple of it. An empty body counts as success and
// leaves `dest` untouched.
int ParseRspDataEx(const uint8_t* body, size_t len, void* dest, uint32_t L, block_fn param_cb,
                   uint32_t M, block_fn list_cb, void* user)
{
    if (!body || len == 0)
        return 1;
    if (len < 4)
        return 0;
    const size_t s = load_le32(body);
    size_t start = 0;
    size_t extra = 0;
    if (dest) {
        if (s == 0 || s > L)
            return 0;
        start = 4;
        if (s + 4 != len && L && len > 4 + size_t{L}) {
            int32_t room = 0;
            // When the answer has more than L bytes of data, the caller's int32 right behind the
            // first L bytes of `dest` tells how much more fits after it. For L = 100, `len` = 160
            // and room 40, 56 bytes are left over and 40 are copied.
            std::memcpy(&room, static_cast<uint8_t*>(dest) + L, sizeof room);
            if (room > 0)
                extra = std::min<size_t>(static_cast<size_t>(room), len - 4 - L);
        }
    } else {
        if (s == 0 || len % s != 0)
            return 0;
    }
    if (start >= len)
        return 0;
    if (dest || param_cb) {
        const size_t have = std::min<size_t>(len - start, dest ? s : L);
        std::vector<uint8_t> blk = fit_block(body + start, have, L, false);
        if (dest) {
            if (L)
                std::memcpy(dest, blk.data(), L);
            if (extra)
                std::memcpy(static_cast<uint8_t*>(dest) + L + 4, body + start + L, extra);
        } else {
            param_cb(blk.data(), user);
        }
    }
    if (list_cb) {
        // The list starts where the block did, so the first record can reach both callbacks.
        size_t pos = start;
        while (pos < len) {
            if (len - pos < 4)
                return 0;
            const size_t r = load_le32(body + pos);
            if (r < 4 || r > len - pos)
                return 0;
            if (gEnableFrameData)
                write_net_log("---get paramters count=%d  rspListParamSize=%d\n", 0, static_cast<int>(r));
            std::vector<uint8_t> el = fit_block(body + pos, r, M, false);
            list_cb(el.data(), user);
            pos += r;
        }
    }
    return 1;
}

// The first record's length serves for all. With `len` 250, a = 100 and R = 120, two records go
// out, each with 20 zero bytes added, and the last 50 bytes are dropped. A null record marks the
// end, also when there were none.
void deliver_records(const uint8_t* data, size_t len, size_t R, block_fn cb, void* user)
{
    if (!cb || !user)
        return;
    const size_t a = data && len >= 4 ? load_le32(data) : 0;
    // A zero or oversized record length from the device gives no records rather than a
    // division by zero or a read past the answer.
    if (a >= 4 && a <= len && a <= kMaxRecordLen) {
        const size_t count = len / a;
        std::vector<uint8_t> rec(std::max(a, R));
        for (size_t i = 0; i < count; ++i) {
            // The buffer is reused, so whatever a callback wrote into it is cleared first.
            std::fill(rec.begin(), rec.end(), 0);
            std::memcpy(rec.data(), data + i * a, a);
            store_le32(rec.data(), static_cast<uint32_t>(R));
            cb(rec.data(), user);
        }
    }
    cb(nullptr, user);
}

// Delivers all records in a single call. A null array with a count above 0 means that memory ran
// out; with 0, there were no records.
void deliver_array84(const uint8_t* data, size_t len, array84_fn cb, void* user)
{
    if (!cb || !user)
        return;
    const size_t a = data && len >= 4 ? load_le32(data) : 0;
    const size_t count = a >= 4 && a <= kMaxRecordLen ? len / a : 0;
    // The same records as the HTTP road delivers for this form: one layout for the caller.
    std::vector<JTNetRecordFileInfoEx2> out;
    try {
        out.resize(count);
    } catch (...) {
        cb(nullptr, static_cast<int>(count), user, static_cast<uint32_t>(a));
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        std::memcpy(&out[i].info, data + i * a, std::min(a, sizeof out[i].info));
        out[i].info.size = static_cast<uint32_t>(kRecord84);
        out[i].record_type_array = nullptr;
    }
    cb(count ? out.data() : nullptr, static_cast<int>(count), user, static_cast<uint32_t>(a));
}

size_t raw_list_count(const uint8_t* data, size_t len)
{
    if (!data || len < 4)
        return 0;
    const size_t a = load_le32(data);
    return a >= 4 && len >= a ? len / a : 0;
}

// Joins the records of a chunked answer, length words included. Damage inside the chunk list ends
// the loop, and what was joined so far is returned.
std::vector<uint8_t> join_chunks(const uint8_t* data, size_t len)
{
    std::vector<uint8_t> out;
    if (!data || len < 8)
        return out;
    const size_t k = load_le32(data + 4);
    if (k > len - 4 || 4 + k + 4 > len)
        return out;
    // k counts its own u32: for k = 8 the list length is at offset 12 and the chunks start at 16.
    size_t pos = 4 + k;
    const size_t n = load_le32(data + pos);
    if (n > len - pos - 4)
        return out;
    const size_t end = pos + 4 + n;
    pos += 4;
    while (end - pos >= 4) {
        const size_t c = load_le32(data + pos);
        const size_t chunk = pos + 4;
        if (c > end - chunk)
            break;
        if (c >= 4) {
            // Of a 20-byte chunk whose record length is 16, the first 16 bytes are kept and the
            // last 4 skipped.
            const size_t l = load_le32(data + chunk);
            if (l > c)
                break;
            out.insert(out.end(), data + chunk, data + chunk + l);
        }
        pos = chunk + c;
    }
    return out;
}

}  // namespace wznet
