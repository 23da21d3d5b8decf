// A small owner of one C stream: the firmware upgrade reads its image through it.
// Every operation answers 0 on success and 1 on failure.
#pragma once

#include <cstdint>
#include <cstdio>

// What tells one state of an open file from a later one: a write or a truncation changes the
// size or the modification time.
struct CWZFileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0;
    bool operator==(const CWZFileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtime_s == o.mtime_s &&
               mtime_ns == o.mtime_ns;
    }
    bool operator!=(const CWZFileStamp& o) const { return !(*this == o); }
};

class CWZFile {
public:
    CWZFile() = default;
    ~CWZFile();
    CWZFile(const CWZFile&) = delete;
    CWZFile& operator=(const CWZFile&) = delete;

    // "rb" when read is true, else "wb". Never closes a stream already open.
    int Create(const char* path, bool read);
    int Seek(int32_t offset, int origin);
    // Bytes from the current position to the end; the position stays where it was.
    int GetSize(uint64_t& size);
    // One item of `length` bytes; the end of the file counts as success.
    int Read(void* buffer, int32_t length);
    // Up to `length` bytes: how many were read (fewer at the end of the file), or -1 on an error
    // or with no file open.
    int64_t ReadUpTo(void* buffer, int32_t length);
    // The open file's present stamp.
    int Stamp(CWZFileStamp& out) const;
    int Close();

private:
    std::FILE* fp_ = nullptr;
};
