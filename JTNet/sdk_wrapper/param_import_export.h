// Parameter import and export of a device over the private protocol: two short-lived tasks that
// carry the connection and the client's callback through one synchronous exchange of the device
// SDK. They never enter a task list.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"

#include <array>
#include <cstdint>

// The import record: a 40-byte head (the record's full size, the data length, zeros) and room
// for 393,216 bytes of parameter data.
constexpr size_t kImportHead = 40;
constexpr size_t kImportData = 393216;
constexpr size_t kImportRecord = kImportHead + kImportData;
static_assert(kImportRecord == 393256, "import record size");

class import_param : public base_instance {
public:
    static constexpr int kKind = 15;
    import_param(CWZDevice* device, void* connection);
    void stop() override {}

    // 0 sent and accepted; -14 no data or more than the record holds; -18 refused by the device
    // (no right); -1 the exchange failed.
    int run(const void* data, int32_t length);
    const std::array<uint8_t, kImportRecord>& record() const { return record_; }

private:
    void* connection_;
    std::array<uint8_t, kImportRecord> record_{};
};

class export_param : public base_instance {
public:
    static constexpr int kKind = 15;
    export_param(CWZDevice* device, void* connection, jt_export_callback callback, void* user);
    void stop() override {}

    // 0 with the image handed to the callback; -18 refused by the device; -1 the exchange failed.
    int run();

    static void WZNetExportBackupCallbackFun(const void* data, uint32_t length, void* user);

private:
    void* connection_;
    jt_export_callback callback_;
    void* user_;
};
