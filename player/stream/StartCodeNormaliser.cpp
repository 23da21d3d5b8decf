/*
 * Turns three-byte start codes in a frame's payload into the four-byte form, for I, P and V frames
 * of six codec numbers. A first pass counts the short codes, which gives the size of the copy
 * before anything is written; a second walks them again with the same test while copying. The two
 * passes must agree, since the capacity check rests on the count.
 */
#include "stream/StartCodeNormaliser.h"

#include "frame_payload.h"

#include <cstring>

namespace jtplay {

namespace {

bool rewrites_start_codes(const __JT_FRAME_S__* f)
{
    const uint8_t t = f->type;
    if (t != 'I' && t != 'P' && t != 'V')
        return false;
    const uint8_t c = f->codec;
    return c == 1 || c == 2 || c == 7 || c == 8 || c == 9 || c == 10;
}

const uint8_t* payload_of(const __JT_FRAME_S__* f)
{
    return reinterpret_cast<const uint8_t*>(f) + wznet::kJtFrameHeadSize;
}

// Number of three-byte start codes (those not preceded by a zero byte) in the payload.
size_t short_codes(const uint8_t* p, size_t n)
{
    size_t count = 0;
    const uint8_t* end = p + n;
    // A zero just before the 00 00 01 marks the four-byte form. In 00 00 01 65 00 00 00 01 41 the
    // code at offset 0 counts and the one at offset 5 does not, giving 1.
    for (const uint8_t* at = find_start_code(p, end); at != end; at = find_start_code(at + 3, end))
        if (at == p || at[-1] != 0)
            ++count;
    return count;
}

}  // namespace

size_t normalised_copy_size(const __JT_FRAME_S__* frame)
{
    const size_t n = frame->FrameSize;
    size_t extra = 0;
    if (rewrites_start_codes(frame))
        extra = short_codes(payload_of(frame), n);
    return wznet::kJtFrameHeadSize + n + extra + 64;
}

__JT_FRAME_S__* normalise_start_codes(__JT_FRAME_S__* src, uint8_t* dst, size_t cap, bool force)
{
    const size_t n = src->FrameSize;
    const uint8_t* p = payload_of(src);
    const size_t head = wznet::kJtFrameHeadSize;
    auto pad = [&](size_t used) {
        const size_t spare = cap - used < 64 ? cap - used : 64;
        std::memset(dst + used, 0, spare);
    };
    if (rewrites_start_codes(src)) {
        const size_t extra = short_codes(p, n);
        if (extra == 0 && !force)
            return src;
        if (dst == nullptr || cap < head + n + extra)
            return nullptr;
        std::memcpy(dst, src, head);
        uint8_t* out = dst + head;
        const uint8_t* end = p + n;
        const uint8_t* from = p;
        for (const uint8_t* at = find_start_code(p, end); at != end; at = find_start_code(at + 3, end)) {
            if (at != p && at[-1] == 0)
                continue;  // already the four-byte form
            // Copies up to the code and then puts one zero in front of it; the code itself goes
            // out with the next run, because from stays on it. A code at offset 0 copies nothing
            // first.
            std::memcpy(out, from, size_t(at - from));
            out += at - from;
            *out++ = 0;
            from = at;
        }
        std::memcpy(out, from, size_t(end - from));
        out += end - from;
        const size_t total = size_t(out - dst);
        // The copied head still carries the old size: a 9-byte payload with one short code is now
        // 10.
        reinterpret_cast<__JT_FRAME_S__*>(dst)->FrameSize = static_cast<uint32_t>(total - head);
        pad(total);
        return reinterpret_cast<__JT_FRAME_S__*>(dst);
    }
    if (!force)
        return src;
    if (dst == nullptr || cap < head + n)
        return nullptr;
    std::memcpy(dst, src, head + n);
    pad(head + n);
    return reinterpret_cast<__JT_FRAME_S__*>(dst);
}

}  // namespace jtplay
