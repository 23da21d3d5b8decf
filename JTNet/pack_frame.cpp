/*
 * Puts a frame together from its packs, each copied to its number times the unit size, and returns
 * true when a whole frame is ready. A pack with another frame number starts a new frame in the
 * same block. After a loss or a bad frame need_key is set, and checked frames are then held back
 * until one of type 'V' or 'I' arrives.
 */
#include "pack_frame.h"

#include <cstring>
#include <new>

namespace wznet {

bool AddPackToFrame(PackFrameBuf& f, const PackBuf& p, bool check)
{
    const PackHead& h = p.head;
    const size_t unit = (h.flags & 3) ? 8192 : 1400;
    if (h.pack_type != 0) {
        f.done = true;
        f.need_key = true;
        return false;
    }
    if (h.frame_no != f.frame_no || f.done) {
        if (f.packs_missing != 0 && f.data && f.received > 4 && (f.data[4] == 'V' || f.data[4] == 'I'))
            f.need_key = true;
        // Rounded up to whole 64 KiB so the block is seldom replaced: 3 packs of 1400 need 65536
        // bytes, 47 need 131072.
        const size_t need = (size_t{h.pack_num} * unit + 65535) / 65536 * 65536;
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
    }
    if (!f.data || f.packs_missing == 0)
        return false;
    const size_t at = size_t{h.pack_no} * unit;
    // A pack longer than its unit would run into the next one, or past the block.
    if (h.pack_size > unit || at + h.pack_size > f.capacity || h.pack_no >= f.packs_expected)
        f.broken = true;
    else
        std::memcpy(f.data.get() + at, p.payload(), h.pack_size);
    // Counted even when not copied, so a broken frame still reaches its last pack and is refused
    // there.
    f.received += h.pack_size;
    --f.packs_missing;
    if (f.packs_missing != 0)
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
        if (!f.need_key)
            return true;
        const uint8_t type = f.frame()[4];
        if (type == 'V' || type == 'I') {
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
