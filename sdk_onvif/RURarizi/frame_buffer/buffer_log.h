// The buffer's message lines on standard output: "[NEW BUFFER]F:<function>, L:<line> <text>".
#pragma once

namespace jt_buffer {

void buffer_log(const char *function, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace jt_buffer
