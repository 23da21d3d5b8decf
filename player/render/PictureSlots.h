// The pictures uploaded to be drawn over the video: slots 1 to 23, each the PNG as uploaded and
// its decoded image.
#pragma once

#include "render/RenderTypes.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace jtplay {

struct SlotImage {
    std::unique_ptr<uint8_t[]> block;  // the decoder's block, owning the pixels
    const uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0, stride = 0;
    uint32_t channels = 0;  // 1 grey or palette index, 3 RGB, 4 RGBA
    bool has_alpha = false;
};

struct PictureSlot {
    std::vector<uint8_t> data;         // the PNG as uploaded; empty when the slot is free
    std::unique_ptr<SlotImage> image;  // null when the data did not decode
    bool used = false;
};

class PictureSlots {
public:
    // Decodes uploaded data into an image; false when it is not a picture it can read.
    using Decoder = std::function<bool(const uint8_t* data, int32_t length, SlotImage& out)>;

    explicit PictureSlots(Decoder decoder);

    int32_t Upload(const char* data, int32_t length);  // slot number, or -1
    int32_t Delete(int32_t slot);                      // always 0
    const SlotImage* Image(int32_t slot) const;        // null for an empty or undecoded slot
    bool Used(int32_t slot) const;

    // Moves every slot into `to` (the stream play's renderer replacement moves, not copies).
    void MoveTo(PictureSlots& to);

private:
    Decoder decoder_;
    std::array<PictureSlot, kPictureSlots> slots_;
};

}  // namespace jtplay
