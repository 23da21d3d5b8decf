#include "task_registry.h"

#include "CWZDevice.h"

#include "hl/handle_table.h"

#include <atomic>
#include <map>
#include <mutex>

namespace jtapi {

namespace {

struct task_ref {
    void* device;              // the device handle
    const base_instance* key;  // the task in that device's list
    uint64_t serial;
};

using task_table = hl::handle_table<task_ref>;

// The serial of the task that lives at an address now: a handle of an earlier task that was freed
// and whose address a later task took carries another serial and finds nothing.
std::mutex g_serial_mu;
std::map<const base_instance*, uint64_t> g_serial;
std::atomic<uint64_t> g_next_serial{1};

bool current(const task_ref& r)
{
    std::lock_guard<std::mutex> lock(g_serial_mu);
    auto it = g_serial.find(r.key);
    return it != g_serial.end() && it->second == r.serial;
}

}  // namespace

namespace {

void* register_listed(void* device_handle, std::unique_ptr<base_instance> task, bool unique)
{
    auto device = CWZDevice::get_device(device_handle);
    if (!device || !task) {
        if (task)
            task->stop();
        return nullptr;
    }
    const base_instance* key = task.get();
    const uint64_t serial = g_next_serial.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(g_serial_mu);
        g_serial[key] = serial;
    }
    const int added = unique ? device->add_session_if_none_of_kind(std::move(task), nullptr)
                             : device->add_session(std::move(task), nullptr);
    if (added != 0)
        return nullptr;
    return task_table::instance().add(std::make_shared<task_ref>(task_ref{device_handle, key, serial}));
}

}  // namespace

void* register_task(void* device_handle, std::unique_ptr<base_instance> task)
{
    return register_listed(device_handle, std::move(task), false);
}

void* register_unique_task(void* device_handle, std::unique_ptr<base_instance> task)
{
    return register_listed(device_handle, std::move(task), true);
}

int stop_task(void* handle)
{
    auto ref = task_table::instance().find(handle);
    if (!ref)
        return -5;
    // The stop before the handle's release: of two racing stops (one from a callback of the
    // task, say) the one that finds the task gone returns once its callbacks are shut; one of
    // them answers 0.
    auto device = CWZDevice::get_device(ref->device);
    if (device && current(*ref))
        device->stop_session(const_cast<base_instance*>(ref->key));
    return task_table::instance().take(handle) ? 0 : -5;
}

int stop_task_of_kind(void* handle, int kind)
{
    constexpr int kMissing = -5;
    const int listed = with_task(handle, [](base_instance& t) { return t.kind(); }, kMissing);
    if (listed == kMissing) {
        task_table::instance().take(handle);  // stale: its task is gone already
        return kMissing;
    }
    return listed == kind ? stop_task(handle) : kMissing;
}

int with_task(void* handle, const std::function<int(base_instance&)>& fn, int missing)
{
    auto ref = task_table::instance().find(handle);
    if (!ref || !current(*ref))
        return missing;
    auto device = CWZDevice::get_device(ref->device);
    if (!device)
        return missing;
    return device->call_session(ref->key, fn, missing);
}

void* register_free_task(std::shared_ptr<base_instance> task)
{
    return hl::handle_table<base_instance>::instance().add(std::move(task));
}

int stop_free_task(void* handle, int kind)
{
    if (!handle)
        return -5;
    auto& table = hl::handle_table<base_instance>::instance();
    auto found = table.find(handle);
    if (!found || found->kind() != kind)
        return -5;
    auto t = table.take(handle);
    if (!t)
        return -5;
    t->stop();
    return 0;
}

}  // namespace jtapi
