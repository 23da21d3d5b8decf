// Frames straight out of a receive buffer sit at any address, while the player reads a frame's
// head fields in place: a misaligned frame is copied to storage aligned for its head first.
#pragma once

#include "jt_frame.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace jtplay {

class AlignedFrame {
public:
    // The frame itself when it is aligned (or null), else a copy of its first `bytes` bytes held
    // by this object; null when the copy's memory is not to be had.
    __JT_FRAME_S__* align(__JT_FRAME_S__* frame, size_t bytes);

private:
    std::unique_ptr<uint64_t[]> copy_;
};

}  // namespace jtplay
