// Reassembly of media frames from the packs of the private protocol (the pack head is in
// JTFrameHead.h). The live preview and every worker that receives frames in packs share it.
#pragma once

#include "JTFrameHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wznet {

struct PackFrameBuf {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    bool done = true;
    uint32_t frame_no = 0;
    uint32_t last_key_no = 0;
    uint32_t packs_expected = 0;
    uint32_t packs_missing = 0;
    size_t received = 0;  // bytes received; after a complete frame, its length (head and payload)
    bool need_key = false;
    bool broken = false;  // a pack did not fit its place, or came twice: the frame is dropped
    size_t head_offset = 0;
    std::vector<bool> seen;  // which packs of the frame have come

    const uint8_t* frame() const { return data.get() + head_offset; }
    size_t frame_len() const { return received - head_offset; }
    // Forgets the frame being built; the next frame handed out is a key frame.
    void reset()
    {
        done = true;
        need_key = true;
    }
};

// Adds one pack; true when it completed a frame that may be handed on: frame() and frame_len()
// then give it. With `check` (complete-frame mode) a frame is handed on only when every byte of
// it came, and after a loss or a reset only from the next key frame ('V' or 'I') on. Packs that do
// not fit the frame's block, or come twice, break the frame.
[[nodiscard]] bool AddPackToFrame(PackFrameBuf& f, const PackBuf& p, bool check);

}  // namespace wznet
