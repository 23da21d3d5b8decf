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
// External audio decode callback: `in` is a frame head (FrameSize = the pack's bytes) with one
// pack of coded audio behind it; the callback writes 16-bit PCM behind `out`'s head and its
// length into out->FrameSize. 0 on success.
typedef int (*jt_audio_decode_callback)(__JT_FRAME_S__* in, __JT_FRAME_S__* out, void* user);
// Decoded-audio callback: a frame head with the buffered PCM behind it (FrameSize = its length).
// 0: the caller took the PCM; 1: play it as well; anything else: a failure (the PCM is dropped).
typedef int (*jt_decoded_audio_callback)(__JT_FRAME_S__* pcm, void* user);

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
    jt_audio_decode_callback AudioDecodeCallback() const { return reinterpret_cast<jt_audio_decode_callback>(Slot(3)); }
    jt_decoded_audio_callback DecodedAudioCallback() const { return reinterpret_cast<jt_decoded_audio_callback>(Slot(4)); }
};

}  // namespace jtplay
