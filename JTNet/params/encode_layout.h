// The 132-byte encoding record's fields, shared by the encoding pages: the keys each page shows
// (Q) and saves (S) at `base`; a direction of 0 leaves the key out.
#pragma once

#include "field_codec.h"

#include <cstddef>
#include <cstdint>

namespace jtparam {

// The encoding pages: record sizes, page ids, and where the device information says what they offer.
constexpr uint32_t kEncodeSize = 132;
constexpr uint32_t kAreaSize = 160;
constexpr uint32_t kPageMain = 570, kPageSub = 571, kPageMobile = 572, kPageArea = 704, kPageAlarm = 815;
constexpr size_t kTvSystem = 167;
constexpr size_t kAreaCaps = 416;
constexpr uint32_t kAreaBit = 1u << 4;

layout encode_layout(uint32_t base, uint8_t audio_enc, uint8_t amr, uint8_t sole, uint8_t video_switch);

}  // namespace jtparam
