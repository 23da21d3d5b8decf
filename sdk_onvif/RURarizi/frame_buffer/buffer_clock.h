// The steady clock the buffer stamps frames with; tests put their own in its place.
#pragma once

#include <cstdint>

namespace jt_buffer {

using clock_function = int64_t (*)();

// Nanoseconds of the steady clock (or of the installed test clock).
int64_t steady_ns();
// nullptr restores the steady clock.
void set_clock(clock_function fn);

}  // namespace jt_buffer
