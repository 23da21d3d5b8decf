/*
 * Gives callers a frame pointer aligned for its type, copying the frame only when the original is
 * misaligned.
 */
#include "stream/AlignedFrame.h"

#include <cstring>
#include <new>

namespace jtplay {

static_assert(alignof(__JT_FRAME_S__) <= alignof(uint64_t), "the copy's alignment");

__JT_FRAME_S__* AlignedFrame::align(__JT_FRAME_S__* frame, size_t bytes)
{
    if (frame == nullptr || reinterpret_cast<uintptr_t>(frame) % alignof(__JT_FRAME_S__) == 0)
        return frame;
    // Rounds up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2. The copy stays owned here
    // and is replaced by the next misaligned frame.
    copy_.reset(new (std::nothrow) uint64_t[(bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t)]);
    if (!copy_)
        return nullptr;
    std::memcpy(copy_.get(), frame, bytes);
    return reinterpret_cast<__JT_FRAME_S__*>(copy_.get());
}

}  // namespace jtplay
