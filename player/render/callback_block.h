// The caller's 2024-byte callback block (RegisterManyCallbacks): pointer slots read by position.
#pragma once

#include "picture/jt_picture.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jtplay {

// Render callback: 0 shown, 1 the owner keeps the picture (and frees it with JTPlayFreeFrame),
// anything else a failure.
typedef int (*jt_render_callback)(__JT_PICTURE_S__* picture, void* user);
// External decode callback: fills the buffer's decoded-frame description; 0 on success.
typedef int (*jt_decode_callback)(__JT_FRAME_S__* frame, __JT_PICTURE_S__* out, void* user);

struct CallbackBlock {
    static constexpr size_t kSize = 2024;
    uint8_t bytes[kSize] = {};

    void Assign(const void* block)
    {
        if (block != nullptr)
            std::memcpy(bytes, block, kSize);
    }
    void* Slot(size_t index) const
    {
        void* p = nullptr;
        std::memcpy(&p, bytes + index * sizeof(void*), sizeof p);
        return p;
    }
    void* User() const { return Slot(0); }
    jt_decode_callback DecodeCallback() const { return reinterpret_cast<jt_decode_callback>(Slot(1)); }
    jt_render_callback RenderCallback() const { return reinterpret_cast<jt_render_callback>(Slot(2)); }
};

}  // namespace jtplay
