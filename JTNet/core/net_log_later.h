// The SDK log's writer for busy threads (the HTTP client's per-request lines).
#pragma once

#include "net_log.h"

namespace wznet {

// write_module_log for a busy thread: the line is formatted (and stamped) now and written by the
// log's own thread, in order before any later line of either writer; the file's and standard
// output's writes then do not hold up the caller. Closing the log writes what waits first.
void write_module_log_later(int level, int module, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace wznet
