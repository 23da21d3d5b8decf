// Reassembly of media frames from the packs of the private protocol (the pack head is in
// JTFrameHead.h). Shared by the workers that receive frames in packs.
#pragma once

#include "JTFrameHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wznet {

struct PackFrameBuf {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    bool done = true;
    uint32_t frame_no = 0;
    uint32_t last_key_no = 0;
    uint32_t packs_expected = 0;
    uint32_t packs_missing = 0;
    size_t received = 0;  // bytes received: the frame length
    bool need_key = false;
    bool broken = false;  // a pack did not fit its place: the frame is dropped
    size_t head_offset = 0;
    const uint8_t* frame() const { return data.get() + head_offset; }
};

// Adds one pack; true when it completed a frame that may be handed on (with `check`, a frame
// after a loss must be a key frame). Packs that do not fit the frame's block break the frame.
[[nodiscard]] bool AddPackToFrame(PackFrameBuf& f, const PackBuf& p, bool check);

}  // namespace wznet
