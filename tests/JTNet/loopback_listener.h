#pragma once

#include <cstdint>

namespace httptest {

// A TCP listener on 127.0.0.1 at a port the kernel picks; -1 when it cannot be made.
int open_loopback_listener(int backlog, uint16_t& port);

}  // namespace httptest
