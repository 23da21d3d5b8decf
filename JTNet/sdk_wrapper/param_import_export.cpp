/*
 * Sends a parameter image to a device and fetches one from it, each as a single SDK call made by a
 * task object that lives only for that call. An import is copied into the task's own record behind
 * a 40-byte head, and the record goes out whole. An export passes the task itself as the SDK's
 * user pointer, so the static callback can find the client's callback and hand the data on. Both
 * turn the SDK's answer into the entry's result code in the same way.
 */
#include "param_import_export.h"

#include "CWZDevice.h"

#include "JTNet.h"
#include "le_bytes.h"

#include <cstring>

namespace {

// JTNetRemoteParamImportNew and JTNetExportBackupNew: 1 done, 2 refused for lack of the right.
constexpr int kSdkDone = 1;
constexpr int kSdkNoRight = 2;

// Any answer other than the two named ones becomes -1.
int result_of(int answer) { return answer == kSdkDone ? 0 : answer == kSdkNoRight ? -18 : -1; }

}  // namespace

import_param::import_param(CWZDevice* device, void* connection)
    : base_instance(device, kKind, "import_param", ""), connection_(connection)
{
    // The first four bytes hold the full record size, 40 + 393216 = 393256, however little data is
    // sent later.
    wznet::store_le32(record_.data(), static_cast<uint32_t>(kImportRecord));
}

int import_param::run(const void* data, int32_t length)
{
    // The sign is tested before the cast, because a negative length would become a huge size_t.
    // Zero bytes and exactly 393216 bytes both pass.
    if (!data || length < 0 || static_cast<size_t>(length) > kImportData)
        return -14;
    std::memcpy(record_.data() + kImportHead, data, static_cast<size_t>(length));
    wznet::store_le32(record_.data() + 4, static_cast<uint32_t>(length));
    return result_of(JTNetRemoteParamImportNew(connection_, record_.data()));
}

export_param::export_param(CWZDevice* device, void* connection, jt_export_callback callback, void* user)
    : base_instance(device, kKind, "export", ""), connection_(connection), callback_(callback), user_(user)
{
}

int export_param::run()
{
    JTNetExportBackupParam p{};
    p.user = this;
    p.callback = &WZNetExportBackupCallbackFun;
    return result_of(JTNetExportBackupNew(connection_, &p));
}

void export_param::WZNetExportBackupCallbackFun(const void* data, uint32_t length, void* user)
{
    try {
        auto* task = static_cast<export_param*>(user);
        if (task && task->callback_)
            task->callback_(data, length, task->user_);
    } catch (...) {
        // Nothing may escape into the device SDK.
    }
}

extern "C" {

int jt_remote_import(const remote_import_param* param)
{
    try {
        if (!param)
            return -14;
        auto device = CWZDevice::get_device(param->device);
        if (!device)
            return -4;
        // The task holds the whole record (about 384 KiB): on the heap, never on the stack.
        auto task = std::make_unique<import_param>(device.get(), device->connection());
        return task->run(param->data, param->length);
    } catch (...) {
        return -1;
    }
}

int jt_remote_export(const remote_export_param* param)
{
    try {
        if (!param)
            return -4;
        auto device = CWZDevice::get_device(param->device);
        if (!device)
            return -4;
        // The SDK gets the address of this local object, so it has to outlive the exchange; it
        // holds little more than pointers and fits on the stack.
        export_param task(device.get(), device->connection(), param->callback, param->user);
        return task.run();
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
