/*
 * Turns a snapshot description into bytes: a report head, then for each element its head and
 * blocks, with the scene picture last. Both heads are built at full size and then cut to the
 * requested length, so short or inconsistent lengths never cause a write outside the buffer.
 */
#include "SnapshotReport.h"

#include <cstring>

namespace devsim {

namespace {

void put16(std::string& b, size_t off, uint32_t v)
{
    b[off] = static_cast<char>(v & 0xff);
    b[off + 1] = static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_time(std::string& h, size_t off, const std::array<int, 6>& t)
{
    // The year is sent as an offset from 2000 (2024 gives 24), and 0 stays 0. Month to second
    // follow as single bytes at off + 2 to off + 6.
    put16(h, off, static_cast<uint32_t>(t[0] == 0 ? 0 : t[0] - 2000));
    for (int i = 1; i < 6; ++i)
        h[off + 1 + static_cast<size_t>(i)] = static_cast<char>(t[static_cast<size_t>(i)]);
}

std::string element_head(const SnapshotElement& e)
{
    // The last field ends at byte 112, so the buffer is at least that long while being filled.
    std::string h(std::max<uint32_t>(e.head_length, 112), '\0');
    put32(h, 0, e.head_length);
    put32(h, 4, static_cast<uint32_t>(e.channel));
    const size_t length_at[4] = {8, 12, 64, 68};
    for (size_t k = 0; k < 4; ++k) {
        // An override changes only the length field, not the data that follows; -1 goes out as FF
        // FF FF FF.
        const int32_t n = e.block_length_override[k] ? *e.block_length_override[k]
                                                     : static_cast<int32_t>(e.blocks[k].size());
        put32(h, length_at[k], static_cast<uint32_t>(n));
    }
    put32(h, 16, e.snap_id);
    put_time(h, 36, e.begin);
    put_time(h, 44, e.end);
    h[54] = static_cast<char>(e.kind);
    h[56] = static_cast<char>(e.score);
    h[57] = static_cast<char>(e.sub_kind);
    const size_t attr_at[7] = {72, 76, 92, 96, 100, 104, 108};
    for (size_t k = 0; k < 7; ++k) {
        uint32_t bits;
        // Copies the float's bit pattern without converting it: 1.0f is sent as 00 00 80 3F.
        std::memcpy(&bits, &e.attributes[k], 4);
        put32(h, attr_at[k], bits);
    }
    h.resize(e.head_length);  // a shorter head is cut (its later fields are not sent)
    return h;
}

}  // namespace

std::string build_snapshot_report(const SnapshotReport& r)
{
    std::string out(std::max<uint32_t>(r.head_length, 12), '\0');
    const uint32_t count = r.count_override ? *r.count_override
                                            : static_cast<uint32_t>(r.elements.size() + (r.scene ? 1 : 0));
    put32(out, 0, r.head_length);
    put32(out, 4, count);
    put16(out, 8, r.version);
    out[10] = r.scene ? 1 : 0;
    // At least 11 bytes remain, so the scene flag at offset 10 is always sent.
    out.resize(std::max<uint32_t>(r.head_length, 11));
    for (const auto& e : r.elements) {
        out += element_head(e);
        for (const auto& b : e.blocks)
            out += b;
    }
    if (r.scene) {
        SnapshotElement s;
        s.blocks[0] = *r.scene;
        out += element_head(s);
        out += *r.scene;
    }
    return out;
}

}  // namespace devsim
