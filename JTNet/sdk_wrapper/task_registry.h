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

// As register_task, refused (null, the task stopped) while the device lists a task of its kind.
void* register_unique_task(void* device_handle, std::unique_ptr<base_instance> task);

// Ends the task through its device (stop, then destroy); -5 for a handle that names no task.
int stop_task(void* handle);

// As stop_task for a task of `kind`; -5 and the handle kept for a live task of another kind.
int stop_task_of_kind(void* handle, int kind);

// Runs fn on the task while its device holds it; `missing` when the handle names no live task.
int with_task(void* handle, const std::function<int(base_instance&)>& fn, int missing);

// Tasks without a device (P2P tunnel, HTTP client) have a table of their own: the handle of the
// started task, and its stop by kind (-5 for a handle naming no task of that kind, which is then
// not consumed).
void* register_free_task(std::shared_ptr<base_instance> task);
int stop_free_task(void* handle, int kind);

}  // namespace jtapi
