/*
 * Walks the stream as a loop of head, body and skip, with the state kept in members so that heads
 * and bodies may be split between calls.
 */
#include "EnvelopeOpener.h"

#include "le_bytes.h"

#include <algorithm>
#include <cstring>

namespace wznet {

void EnvelopeOpener::Feed(uint8_t* p, size_t n)
{
    while (n != 0 && !lost_) {
        if (skip_ != 0) {
            const size_t k = std::min(skip_, n);
            skip_ -= k;
            p += k;
            n -= k;
            continue;
        }
        if (at_body_) {
            at_body_ = false;
            // A body cut by the chunk edge does not advance bodies_, so the alternation runs over
            // whole bodies only.
            if (body_ <= n && (bodies_++ & 1) != 0)
                OpenBody(p, body_);
            skip_ = body_;
            continue;
        }
        const size_t k = std::min(kMsgHeadSize - head_have_, n);
        std::memcpy(head_ + head_have_, p, k);
        head_have_ += k;
        p += k;
        n -= k;
        if (head_have_ < kMsgHeadSize)
            return;
        head_have_ = 0;
        const MsgHeadWrap h = MsgHeadWrap::decode(head_);
        // Without a believable size the next head cannot be found, so parsing stops for good.
        if (h.main != kMainEnvelope || h.size > kFrameV1MaxSize) {
            lost_ = true;
            return;
        }
        body_ = h.size;
        at_body_ = true;
    }
}

// The sealed length is part of the authenticated block, so it may be zeroed only after the tag has
// been checked.
void EnvelopeOpener::OpenBody(uint8_t* body, size_t size)
{
    // One that fails stays marked sealed (its bytes spoiled): the owner's open refuses it.
    if (open_envelope_sealed(head_, body, size, keys_))
        store_le32(body + 8, 0);
}

}  // namespace wznet
