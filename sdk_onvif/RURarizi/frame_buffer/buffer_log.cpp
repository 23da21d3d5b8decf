#include "buffer_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace jt_buffer {

void buffer_log(const char *function, int line, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // One printf per line, so lines of several threads do not interleave.
  std::printf("[%s]F:%s, L:%d %s\n", "NEW BUFFER", function, line, text);
}

}  // namespace jt_buffer
