// Where the blocking socket's error lines go: the SDK log, behind its net-error switch.
#pragma once

namespace wznet {

bool net_err_enabled();
void net_err_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace wznet
