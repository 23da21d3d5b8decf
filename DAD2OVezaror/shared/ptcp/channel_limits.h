// Caps of one multiplexer's channel table, the same in both protocol versions.
#pragma once

#include <cstddef>

namespace wz_ptcp {

constexpr size_t kMaxChannels = 1024;
// Channels the peer opened that the user has not yet used (read, written or closed): past this
// many a further passive open is reset, so a peer cannot fill memory with them.
constexpr size_t kMaxUnclaimedPassive = 64;

}  // namespace wz_ptcp
