// The bytes of a live stream on the media port: every frame in packs of at most 8192 bytes, or
// in frame envelopes of the session's codec (sealed or clear).
#pragma once

#include <MsgCodec.h>

#include <cstdint>
#include <vector>

namespace devsim {

std::vector<std::vector<uint8_t>> live_wire(const std::vector<std::vector<uint8_t>>& frames, wznet::MsgCodec* envelope,
                                            bool sealed);

}  // namespace devsim
