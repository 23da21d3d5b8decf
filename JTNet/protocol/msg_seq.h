// The process-wide sequence counter of private-protocol requests (first value 1).
#pragma once

#include <cstdint>

namespace wznet {

uint32_t next_msg_seq();

}  // namespace wznet
