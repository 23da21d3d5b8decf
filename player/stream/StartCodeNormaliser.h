// Rewrites the three-byte start codes of an H.264/H.265 frame into four-byte ones, so that every
// payload the decoder sees begins with 00 00 00 01.
#pragma once

#include "jt_frame.h"

#include <cstddef>
#include <cstdint>

namespace jtplay {

// The bytes (head, payload and 64 zeroed spare bytes) a forced copy of the frame needs.
size_t normalised_copy_size(const __JT_FRAME_S__* frame);

// src: a frame whose FrameSize payload bytes follow its head (checked by the caller). Writes the
// normalised frame into dst (capacity cap) when it needs rewriting or force is set and returns
// dst; returns src when nothing was rewritten and no copy was forced; null when dst is too small.
// A copy is followed by up to 64 zero bytes, never past cap.
__JT_FRAME_S__* normalise_start_codes(__JT_FRAME_S__* src, uint8_t* dst, size_t cap, bool force);

}  // namespace jtplay
