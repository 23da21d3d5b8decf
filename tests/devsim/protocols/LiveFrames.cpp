/*
 * Turns whole frames into the byte blocks a live stream sends: with a codec each frame becomes one
 * composed envelope, without one it is cut into packs, each behind its own numbered head.
 */
#include "LiveFrames.h"

#include <JTFrameHead.h>
#include <SendBuffer.h>

#include <algorithm>

namespace devsim {

std::vector<std::vector<uint8_t>> live_wire(const std::vector<std::vector<uint8_t>>& frames, wznet::MsgCodec* envelope,
                                            bool sealed)
{
    using namespace wznet;
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames) {
        if (envelope) {
            SendBuffer b;
            // A frame the codec refuses ends the stream here; the envelopes made before it are
            // still returned.
            if (!envelope->compose_frame_v1(b, f.data(), f.size(), sealed))
                break;
            out.emplace_back(b.data(), b.data() + b.size());
            continue;
        }
        // Rounds up: a frame one byte longer than kPackMaxPayload takes 2 packs, the second
        // carrying 1 byte.
        const size_t packs = (f.size() + kPackMaxPayload - 1) / kPackMaxPayload;
        PackHead ph;
        ph.pack_num = static_cast<uint16_t>(packs);
        ph.frame_no = jt_frame_no(f.data());
        for (size_t i = 0, off = 0; i < packs; ++i, off += kPackMaxPayload) {
            const size_t n = std::min(kPackMaxPayload, f.size() - off);
            ph.pack_no = static_cast<uint16_t>(i);
            ph.pack_size = static_cast<uint16_t>(n);
            std::vector<uint8_t> w(kPackHeadSize + n);
            ph.encode(w.data());
            std::copy(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off + n), w.begin() + kPackHeadSize);
            out.push_back(std::move(w));
        }
    }
    return out;
}

}  // namespace devsim
