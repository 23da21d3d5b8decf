/*
 * Rebuilds a frame from packs that may come out of order: each payload is copied to its pack
 * number times the unit, and the pack that fills the last gap completes the frame. With check set,
 * the result is also measured against its own header and withheld while a key frame is awaited.
 * WorkerFrameBuf holds the state between calls.
 */
#include "pack_frame.h"

namespace wznet {

namespace {

constexpr size_t kMaxFrame = 16u * 1024u * 1024u;

bool is_key(uint8_t t) { return t == 'V' || t == 'I'; }

}  // namespace

bool AddPackToWorkerFrame(WorkerFrameBuf& f, const PackBuf& p, bool check)
{
    const PackHead& h = p.head;
    if (h.pack_type != 0) {
        f.done = true;
        f.need_key = true;
        return false;
    }
    const size_t unit = (h.flags & 3u) ? kPackMaxPayload : 1400;
    if (h.pack_num == 0 || h.pack_no >= h.pack_num || h.pack_size > unit)
        return false;
    if (h.frame_no != f.frame_no || f.done || h.pack_num != f.expected) {
        // Later frames build on a key frame, so giving one up incomplete makes the output wait for
        // the next key.
        if (!f.done && f.missing && f.data.size() > 4 && is_key(f.data[4]))
            f.need_key = true;
        // Rounded up to steps of 65536: 100 packs of 1400 bytes make 140000, which becomes 196608.
        const size_t need = (size_t{h.pack_num} * unit + 65535) / 65536 * 65536;
        if (need > kMaxFrame + 65536)
            return false;
        if (need > f.data.size()) {
            try {
                f.data.assign(need, 0);
            } catch (...) {
                f.data.clear();
                return false;
            }
        }
        f.done = false;
        f.frame_no = h.frame_no;
        f.expected = f.missing = h.pack_num;
        f.received = 0;
        f.head_off = 0;
        f.seen.assign(h.pack_num, false);
    }
    // A repeated pack must not lower missing again, or the frame would count as whole with a gap
    // left.
    if (f.data.empty() || f.seen[h.pack_no])
        return false;
    f.seen[h.pack_no] = true;
    std::copy(p.payload(), p.payload() + h.pack_size, f.data.begin() + static_cast<long>(h.pack_no * unit));
    f.received += h.pack_size;
    if (--f.missing)
        return false;
    if (!check)
        return true;
    f.done = true;
    // Only the last pack may be short: anything else leaves a hole in the frame.
    const uint8_t* head = f.data.data() + f.head_off;
    if (f.received > kFrameHeadSize && f.received >= size_t{jt_frame_size(head)} + kFrameHeadSize &&
        f.received >= (size_t{h.pack_num} - 1) * unit) {
        f.received = size_t{jt_frame_size(head)} + kFrameHeadSize;
        if (!f.need_key)
            return true;
        // While a key is awaited, a complete frame of another type is dropped.
        if (is_key(head[4])) {
            f.need_key = false;
            f.last_key = h.frame_no;
            return true;
        }
        return false;
    }
    f.need_key = true;
    f.head_off = 0;
    return false;
}

}  // namespace wznet
