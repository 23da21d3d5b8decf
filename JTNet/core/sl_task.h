// Task pool: runs a function once on a thread of its own, reusing a thread that went idle less
// than the idle time (30 s) ago; the thread that went idle last is reused first.
#pragma once

#include <cstddef>

typedef void* (*sl_task_fn)(void* user);

// 0 when the task was handed to a thread; -1 when memory or a thread could not be had (the task
// is then not run).
int sl_task_add(sl_task_fn fn, void* user);

namespace sl_task {

// Threads of the pool alive now, and the most alive at once since the last reset.
size_t live_threads();
size_t peak_threads();
void reset_peak_threads();
// Threads waiting on the idle list now.
size_t idle_threads();

// Ends the threads that are idle now and waits until they are gone (used at SDK release); running
// tasks are not touched.
void release_idle_threads();

// Whether the calling thread is one of the pool's (a task, or a callback it makes, runs on it).
bool on_pool_thread();

// Test-only: how long an idle thread waits for a new task (default 30000 ms).
void set_idle_timeout_ms(unsigned int ms);

}  // namespace sl_task
