// Thread helpers of the fish-eye module.
#pragma once

#include <functional>
#include <thread>

namespace FishEye {
// A detached thread; -1 (with a message) when it cannot be started.
int CreateNormalThread(std::function<void()> fn);
// A joinable thread; a priority above 0 asks for round-robin scheduling at that priority, which
// is skipped where the platform refuses it (an unprivileged process).
int CreateThread(std::function<void()> fn, std::thread* out, int priority);
int WaitExitThread(std::thread* t);
}  // namespace FishEye
