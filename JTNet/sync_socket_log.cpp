#include "sync_socket_log.h"

#include <cstdarg>
#include <cstdio>

namespace wznet {

// Until the SDK log writer is linked in, error lines are dropped (the switch is off by default).
bool net_err_enabled() { return false; }

void net_err_write(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
}

}  // namespace wznet
