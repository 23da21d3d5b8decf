// Task handles of the flat API: a fresh number per started device task, looked up before use, so
// a stopped, logged-out or made-up handle answers its failure code instead of reaching the task.
#pragma once

#include "base_instance.h"

#include <functional>
#include <memory>

namespace jtapi {

// Adds the started task to its device's task list and answers its handle; null when the device
// handle is not live (the task is stopped and destroyed then).
void* register_task(void* device_handle, std::unique_ptr<base_instance> task);

// Ends the task through its device (stop, then destroy); -5 for a handle that names no task.
int stop_task(void* handle);

// Runs fn on the task while its device holds it; `missing` when the handle names no live task.
int with_task(void* handle, const std::function<int(base_instance&)>& fn, int missing);

}  // namespace jtapi
