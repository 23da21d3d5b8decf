// Moves the readable bytes of a receive buffer into a buffer of their own: copied when they fill
// less than a quarter of the block, else the whole block is taken over (the receive buffer is left
// without storage and is enlarged again before the next read).
#pragma once

#include <optional>

#include "v0/common/buffer.h"

namespace wz_p2p {

inline std::optional<buffer> take_readable(buffer& recv) {
  buffer out;
  if (recv.readable_bytes() * 4 < recv.capacity()) {
    if (out.append(recv.read_begin(), recv.readable_bytes()) != 0) return std::nullopt;
    (void)recv.update_read_index(recv.readable_bytes());
  } else {
    out = std::move(recv);
  }
  return out;
}

}  // namespace wz_p2p
