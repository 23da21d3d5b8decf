#include "pack_frame.h"

#include <cstring>
#include <new>

namespace wznet {

namespace {

// A frame holds at most 16 MiB of payload; a pack count beyond that is not a frame.
constexpr size_t kMaxBlock = 16u * 1024u * 1024u + 65536u;

bool is_key(uint8_t type) { return type == 'V' || type == 'I'; }

}  // namespace

bool AddPackToFrame(PackFrameBuf& f, const PackBuf& p, bool check)
{
    const PackHead& h = p.head;
    const size_t unit = (h.flags & 3) ? kPackMaxPayload : 1400;
    if (h.pack_type != 0) {
        f.done = true;
        f.need_key = true;
        return false;
    }
    if (h.frame_no != f.frame_no || f.done || h.pack_num != f.packs_expected) {
        if (!f.done && f.packs_missing != 0 && f.data && is_key(f.data[4]))
            f.need_key = true;
        const size_t need = (size_t{h.pack_num} * unit + 65535) / 65536 * 65536;
        if (need > kMaxBlock)
            return false;
        if (need > f.capacity) {
            f.data.reset(new (std::nothrow) uint8_t[need]);
            f.capacity = f.data ? need : 0;
            if (!f.data)
                return false;
        }
        f.done = false;
        f.broken = false;
        f.frame_no = h.frame_no;
        f.packs_expected = f.packs_missing = h.pack_num;
        f.received = 0;
        f.head_offset = 0;
        f.seen.assign(h.pack_num, false);
    }
    if (!f.data || f.packs_missing == 0)
        return false;
    const size_t at = size_t{h.pack_no} * unit;
    if (h.pack_no < f.packs_expected && f.seen[h.pack_no])
        return false;  // a pack sent again changes nothing
    // A pack longer than its unit would run into the next one, or past the block; one shorter
    // than its unit anywhere but at the end leaves a hole in the frame.
    const bool last = h.pack_no + 1u == f.packs_expected;
    if (h.pack_no >= f.packs_expected || h.pack_size > unit || at + h.pack_size > f.capacity ||
        (!last && h.pack_size != unit)) {
        f.broken = true;
    } else {
        std::memcpy(f.data.get() + at, p.payload(), h.pack_size);
        f.seen[h.pack_no] = true;
    }
    f.received += h.pack_size;
    if (--f.packs_missing != 0)
        return false;
    if (f.broken) {
        f.done = true;
        f.need_key = true;
        return false;
    }
    if (!check)
        return true;
    f.done = true;
    if (f.received > kFrameHeadSize && f.received >= size_t{jt_frame_size(f.frame())} + kFrameHeadSize) {
        f.received = size_t{jt_frame_size(f.frame())} + kFrameHeadSize;
        if (!f.need_key)
            return true;
        if (is_key(f.frame()[4])) {
            f.need_key = false;
            f.last_key_no = jt_frame_no(f.frame());
            return true;
        }
        return false;
    }
    f.need_key = true;
    f.head_offset = 0;
    return false;
}

}  // namespace wznet
