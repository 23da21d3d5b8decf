/*
 * Keeps uploaded pictures in numbered slots: an upload copies the bytes, runs the injected decoder
 * over that copy and hands back the slot number, by which the image is later looked up or deleted.
 */
#include "render/PictureSlots.h"

#include <new>

namespace jtplay {

PictureSlots::PictureSlots(Decoder decoder) : decoder_(std::move(decoder)) {}

int32_t PictureSlots::Upload(const char* data, int32_t length) {
    if (!data || length <= 0)
        return -1;
    for (int32_t slot = 1; slot < kPictureSlots; ++slot) {
        PictureSlot& s = slots_[size_t(slot)];
        if (s.used)
            continue;
        try {
            s.data.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        auto image = std::make_unique<SlotImage>();
        if (decoder_ && decoder_(s.data.data(), length, *image))
            s.image = std::move(image);
        // Set even when decoding failed: the number is still returned and the slot stays taken
        // until Delete, while Image gives null.
        s.used = true;
        return slot;
    }
    return -1;
}

int32_t PictureSlots::Delete(int32_t slot) {
    if (slot >= 1 && slot < kPictureSlots) {
        slots_[size_t(slot)] = PictureSlot{};
    }
    return 0;
}

const SlotImage* PictureSlots::Image(int32_t slot) const {
    if (slot < 1 || slot >= kPictureSlots)
        return nullptr;
    return slots_[size_t(slot)].image.get();
}

bool PictureSlots::Used(int32_t slot) const {
    return slot >= 1 && slot < kPictureSlots && slots_[size_t(slot)].used;
}

void PictureSlots::MoveTo(PictureSlots& to) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        to.slots_[i] = std::move(slots_[i]);
        // Moving leaves the used flag as it was, so without this reset the source's slots would
        // still count as taken.
        slots_[i] = PictureSlot{};
    }
}

}  // namespace jtplay
