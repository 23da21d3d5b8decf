// Reassembly of frames sent as packs (each behind a 12-byte pack head). In complete-frame mode a
// frame is given out only when all of its packs have come, and after a lost pack or a reset only
// from the next key frame on.
#pragma once

#include "JTFrameHead.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wznet {

struct WorkerFrameBuf {
    std::vector<uint8_t> data;
    bool done = true;
    uint32_t frame_no = 0;
    uint32_t last_key = 0;
    uint32_t expected = 0, missing = 0;
    size_t received = 0;
    bool need_key = false;
    size_t head_off = 0;
    std::vector<bool> seen;

    const uint8_t* frame() const { return data.data() + head_off; }
    size_t frame_len() const { return received - head_off; }
    void reset() { done = true; need_key = true; }
};

// True when the pack completed a frame: frame() and frame_len() then give it.
[[nodiscard]] bool AddPackToWorkerFrame(WorkerFrameBuf& f, const PackBuf& p, bool check);

}  // namespace wznet
