// The one look every application connection takes at its first bytes: a debug header
// ("WZP2PMSG", a little-endian u32 length L, then L bytes whose first L-1 are the text) is
// consumed and its text returned; an HTTP request line (GET or POST) is returned upper-cased and
// left in place. Shared by the application connections of every path.
#pragma once

#include <cstdint>
#include <string>

#include "v0/common/buffer.h"

namespace wz_p2p {

// Longest debug header length accepted; no debug text is that long, so a larger one is refused
// rather than waited for.
inline constexpr uint32_t kMaxDebugHeader = 4096;

// 1: wait for more bytes (nothing consumed); 0: decided (*text may be empty); -1: refuse the
// connection.
int inspect_first_bytes(buffer& b, std::string* text);

}  // namespace wz_p2p
