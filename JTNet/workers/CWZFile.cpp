/*
 * Wraps one stdio stream. Create has to succeed first, because Seek, GetSize, Stamp and both reads
 * fail without a stream, and the reads and Seek share its single position. Close may be repeated,
 * which the destructor relies on.
 */
#include "CWZFile.h"

#include <sys/stat.h>

CWZFile::~CWZFile() { Close(); }

int CWZFile::Create(const char* path, bool read)
{
    if (!path)
        return 1;
    std::FILE* f = std::fopen(path, read ? "rb" : "wb");
    if (!f)
        return 1;
    fp_ = f;
    return 0;
}

int CWZFile::Seek(int32_t offset, int origin)
{
    if (!fp_)
        return 1;
    return std::fseek(fp_, offset, origin) == 0 ? 0 : 1;
}

int CWZFile::GetSize(uint64_t& size)
{
    if (!fp_)
        return 1;
    const long here = std::ftell(fp_);
    if (here < 0 || std::fseek(fp_, 0, SEEK_END) != 0)
        return 1;
    const long end = std::ftell(fp_);
    if (end < 0 || std::fseek(fp_, here, SEEK_SET) != 0)
        return 1;
    // At position 100 of a 250-byte file this gives 150.
    size = static_cast<uint64_t>(end - here);
    return 0;
}

int CWZFile::Read(void* buffer, int32_t length)
{
    if (!fp_ || !buffer || length < 0)
        return 1;
    if (length == 0)
        return 0;
    // The block is asked for as one item, so 1 means all of it arrived. A short tail also answers
    // 0, and the caller is not told how much was read.
    if (std::fread(buffer, static_cast<size_t>(length), 1, fp_) == 1)
        return 0;
    return std::feof(fp_) ? 0 : 1;
}

int64_t CWZFile::ReadUpTo(void* buffer, int32_t length)
{
    if (!fp_ || length < 0)
        return -1;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), fp_);
    // A short count is an error only when the stream's error flag is set.
    return got < static_cast<size_t>(length) && std::ferror(fp_) ? -1 : static_cast<int64_t>(got);
}

int CWZFile::Stamp(CWZFileStamp& out) const
{
    struct stat st {};
    if (!fp_ || ::fstat(::fileno(fp_), &st) != 0)
        return 1;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return 0;
}

int CWZFile::Close()
{
    if (fp_) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
    return 0;
}
