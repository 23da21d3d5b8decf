// Holds the decoder of one stream instance: creates it for the codec and size of each frame,
// waits for a key frame after an error, and copies decoded pictures out as I420.
#pragma once

#include "core/CallbackGate.h"
#include "decoder/FFmpegDecoder.h"
#include "render/callback_block.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace jtplay {

class VideoDecodeHolder {
public:
    // 0 or -3 success (a picture, or none yet), -1 refused or failed, -2 out of resources.
    int32_t Decode(__JT_FRAME_S__* frame, size_t payload_len, __JT_DEC_FRAME_S__* dec, bool access_unit);
    // The I420 copy of the last 0 result into a picture allocated for dec's size.
    [[nodiscard]] bool CopyPicture(const __JT_DEC_FRAME_S__& dec, __JT_PICTURE_S__* dst);
    // Destroys the decoder; the next frame must be a key frame.
    void Reset();
    void SetCallbacks(const CallbackBlock& block) { callbacks_ = block; }
    // The gate the external decode callback passes (it decodes pictures of files outside play
    // too: a stop does not close it).
    void SetGate(CallbackGate* gate) { gate_ = gate; }
    void SetHardwareDecode(bool on) { hardware_ = on; }
    void SetView(void* view) { view_ = view; }
    // The decoder replaced by the last Decode (codec or size changed), still holding the last
    // pictures of the old stream; the caller drains it, then drops it.
    CFFmpegDecoder* Retired() { return retired_.get(); }
    CFFmpegDecoder* Current() { return last_external_ ? nullptr : decoder_.get(); }
    void DropRetired() { retired_.reset(); }
    bool WaitingForKey() const { return wait_key_; }

private:
    int32_t DecodeExternal(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec);

    std::unique_ptr<CFFmpegDecoder> decoder_;
    std::unique_ptr<CFFmpegDecoder> retired_;
    bool wait_key_ = true;
    bool has_last_ = false;
    bool last_external_ = false;
    uint32_t last_no_ = 0;
    int codec_ = 0, width_ = 0, height_ = 0;
    CallbackBlock callbacks_;
    CallbackGate* gate_ = nullptr;
    bool hardware_ = true;
    void* view_ = nullptr;
    std::vector<uint8_t> conversion_;
};

}  // namespace jtplay
