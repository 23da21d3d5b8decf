/*
 * Formats log lines for stderr; info and debug both hand their arguments to write().
 */
#include "Log.h"

#include <cstdio>

namespace devsim {

void Log::write(const char* fmt, va_list ap) {
  // Held across all three writes so that lines from several threads do not mix.
  std::lock_guard<std::mutex> lk(m_);
  std::fputs("devsim: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

void Log::info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write(fmt, ap);
  va_end(ap);
}

void Log::debug(const char* fmt, ...) {
  if (!verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  write(fmt, ap);
  va_end(ap);
}

}  // namespace devsim
