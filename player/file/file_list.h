// The file-list records of local file play.
#pragma once

#include <cstddef>
#include <cstdint>

// One file of a list (1376 bytes): also the form the instance keeps.
struct JTPlayFileListEntryV1 {
    char path[1024];
    uint64_t start_time;
    uint64_t end_time;
    uint8_t reserved0[16];
    char password[64];
    int32_t segment;
    uint8_t reserved1[252];
};
static_assert(sizeof(JTPlayFileListEntryV1) == 1376, "V1 list entries are 1376 bytes");

struct JTPlayNewOpenPlayFileListExParamV1 {
    const JTPlayFileListEntryV1* entries;
    int32_t count;
    uint8_t reserved[4];
};

// 296-byte entries of the older list form.
struct JTPlayFileListEntryEx {
    char path[264];
    uint64_t start_time;
    uint64_t end_time;
    uint8_t reserved[16];
};
static_assert(sizeof(JTPlayFileListEntryEx) == 296, "Ex list entries are 296 bytes");

struct JTPlayNewOpenPlayFileListExParam {
    const JTPlayFileListEntryEx* entries;
    int32_t count;
    uint8_t reserved[4];
};

// 296-byte entries of the plain list form (OpenPlayFileList with a pointer and a count).
struct JTPlayFileListEntry {
    char path[280];
    uint64_t start_time;
    uint64_t end_time;
};
static_assert(sizeof(JTPlayFileListEntry) == 296, "plain list entries are 296 bytes");

// JTPlayGetFileInfo's record.
struct JTPlayGetFileInfoParam {
    char path[256];
    uint64_t start_time;
    uint64_t end_time;
    uint8_t unused[4];
    uint32_t channel;
    uint8_t caller_data[96];
};
static_assert(offsetof(JTPlayGetFileInfoParam, channel) == 276, "file info channel offset");

// CreatePicbylocalFile's record: the record file and the picture file.
struct JTFILE_INFOEx {
    const char* record_path;
    const char* picture_path;
};

// GetPosImage's picture into the caller's ARGB buffer.
struct IMAGE_BUFFER {
    uint8_t* argb;
    void* handle;
};
struct IMAGE_INFO {
    IMAGE_BUFFER* (*allocate)(int width, int height, void* user_b);
    void (*complete)(void* handle, uint32_t value, int zero, void* user_a);
    uint32_t value;
    void* user_a;
    void* user_b;
};
