// The 132-byte encoding record's fields, shared by the encoding pages: the keys each page shows
// (Q) and saves (S) at `base`; a direction of 0 leaves the key out.
#pragma once

#include "field_codec.h"

namespace jtparam {

layout encode_layout(uint32_t base, uint8_t audio_enc, uint8_t amr, uint8_t sole, uint8_t video_switch);

}  // namespace jtparam
