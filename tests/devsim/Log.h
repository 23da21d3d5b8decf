// devsim's log: lines to stderr, serialised; debug lines only with --verbose. Never log secrets.
#pragma once

#include <cstdarg>
#include <mutex>

namespace devsim {

class Log {
 public:
  explicit Log(bool verbose = false) : verbose_(verbose) {}
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool verbose() const { return verbose_; }

 private:
  void write(const char* fmt, va_list ap);
  bool verbose_;
  std::mutex m_;
};

}  // namespace devsim
