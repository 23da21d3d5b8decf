#pragma once
// Acknowledgement clipping, shared by both engine generations.
#include <cstdint>

#include "segment_head.h"

namespace wz_ptcp {

// Segments are acknowledged whole: an acknowledgement that ends inside a queued segment (a
// misbehaving peer) counts only up to the end of the last segment it covers, so the send list
// and the send ring stay aligned. `segments` lists the unacknowledged segments in sequence order
// (records with `seq` and `len`), the first starting at snd_una. Sequence numbers wrap at 2^32.
template <class List>
uint32_t clip_ack(const List& segments, uint32_t snd_una, uint32_t ack) {
  uint32_t clipped = snd_una;
  for (const auto& s : segments) {
    if (after32(s.seq + s.len, ack)) break;
    clipped = s.seq + s.len;
  }
  return clipped;
}

}  // namespace wz_ptcp
