// The request records of the stream play's local recording (the flat API passes them through).
#pragma once

#include <cstddef>
#include <cstdint>

struct backupspecialinfo_t;

// StartlocalrecordFile: JTPlayStartlocalrecord builds a 48-byte one.
struct JTFILE_INFO {
    uint8_t reserved0[8];
    const char* record_path;
    const char* picture_path;  // may be null
    uint32_t value24;          // not read
    uint8_t reserved1[12];
    int32_t record_at_output;  // 0 records on input, non-zero when frames leave the input list
    uint8_t reserved2[4];
};
static_assert(sizeof(JTFILE_INFO) == 48);
static_assert(offsetof(JTFILE_INFO, record_path) == 8);
static_assert(offsetof(JTFILE_INFO, picture_path) == 16);
static_assert(offsetof(JTFILE_INFO, value24) == 24);
static_assert(offsetof(JTFILE_INFO, record_at_output) == 40);

// StartlocalrecordFileEx.
struct JTFILE_INFO_EX {
    const char* record_path;
    const char* picture_path;              // may be null
    int32_t size_limit_mib;                // 0 for none
    const backupspecialinfo_t* backup;     // 512 bytes, may be null
    const char* password;                  // may be null
};
static_assert(offsetof(JTFILE_INFO_EX, picture_path) == 8);
static_assert(offsetof(JTFILE_INFO_EX, size_limit_mib) == 16);
static_assert(offsetof(JTFILE_INFO_EX, backup) == 24);
static_assert(offsetof(JTFILE_INFO_EX, password) == 32);

// SwitchRecordFile (280 bytes).
struct _SwitchRecordFileParam_ {
    const char* next_path;
    uint32_t value8;
    uint32_t value12;
    const char* next_password;  // may be null
    uint8_t reserved[256];
};
static_assert(sizeof(_SwitchRecordFileParam_) == 280);
static_assert(offsetof(_SwitchRecordFileParam_, value8) == 8 && offsetof(_SwitchRecordFileParam_, value12) == 12);
static_assert(offsetof(_SwitchRecordFileParam_, next_password) == 16);
