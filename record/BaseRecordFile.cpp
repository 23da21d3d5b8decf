/*
 * Gives record files a buffered stream, reads bounded to a selected segment, frames padded to 8
 * bytes, and the factory that picks a class by file name. In read mode Open sets the window m_base
 * to m_limit to the whole file and SelectSegment can narrow it; Tell, Seek, Length, Read and
 * ReadAt then work relative to it. ReadFrame and WriteFrame are built on Read and Write. Seeking
 * by time or key frame answers -1 here and is left to the formats.
 */
#include "BaseRecordFile.h"

#include "JTAVIRecordFile.h"
#include "JTMP4RecordFile.h"
#include "JTPrivateRecordFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
// Large stdio buffer: frames arrive as several small writes (head, payload, tail, padding).
constexpr size_t kStreamBuffer = 1 << 20;
}  // namespace

bool ffmpeg_load::s_ffmpeg_init_success = false;

// Loads nothing and ignores the path: it sets the flag that CWZAVIRecordFile tests before using
// its FFmpeg reader.
bool ffmpeg_load::LoadDll(const char*)
{
    s_ffmpeg_init_success = true;
    return true;
}

bool ffmpeg_load::UnLoadDll()
{
    s_ffmpeg_init_success = false;
    return true;
}

CBaseRecordFile::CBaseRecordFile() = default;

CBaseRecordFile::~CBaseRecordFile()
{
    // The derived part is already gone here, so a format that must finish its file does so in its
    // own destructor. m_ioBuffer outlives this body, so fclose can still flush from it.
    if (m_file != nullptr)
        std::fclose(m_file);
}

int CBaseRecordFile::Open(const char* path, bool read, const char*, bool, const backupspecialinfo_t* backup, bool, int)
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (path == nullptr)
        return -1;
    m_file = std::fopen(path, read ? "rb" : "wb");
    if (m_file == nullptr)
        return -1;
    // Resized only after the old stream was closed, since a stream keeps using its buffer until
    // fclose; setvbuf has to precede any other operation on the new one.
    m_ioBuffer.resize(kStreamBuffer);
    std::setvbuf(m_file, m_ioBuffer.data(), _IOFBF, m_ioBuffer.size());
    m_readMode = read;
    m_base = 0;
    m_limit = 0;
    if (read) {
        struct stat st {};
        // An empty file, or one whose size is unknown, keeps m_limit at 0, and reads of one byte
        // or more then fail. Bytes appended after Open are not seen.
        if (fstat(fileno(m_file), &st) == 0 && st.st_size > 0)
            m_limit = st.st_size;
    } else {
        if (backup != nullptr) {
            m_backup = *backup;
            m_hasBackup = true;
        } else {
            std::memset(m_backup.bytes + 8, 0, sizeof m_backup.bytes - 8);
        }
        // Tag and size overwrite the first 12 bytes of the caller's block too, whatever it held.
        std::memcpy(m_backup.bytes, "BackInfo", 8);
        wznet::store_le32(m_backup.bytes + 8, 512);
    }
    return 0;
}

int CBaseRecordFile::Close()
{
    int rc = 0;
    if (m_file != nullptr) {
        // Closing flushes the buffer, so a failure can mean lost data for a writer but not for a
        // reader.
        if (std::fclose(m_file) != 0 && !m_readMode)
            rc = -1;
        m_file = nullptr;
    }
    m_dayCalls = 0;
    m_dayLastHour = 0;
    m_dayLastYday = 0;
    m_dayKnown = false;
    m_hasBackup = false;
    m_scratch.reset();
    m_base = m_limit = 0;
    return rc;
}

uint8_t* CBaseRecordFile::ScratchFrame()
{
    if (!m_scratch)
        m_scratch.reset(new uint8_t[jtrec::kMaxFrameBytes]);
    return m_scratch.get();
}

// The stored size is head plus payload, rounded up to 8: a payload of 101 bytes gives 141, so 144.
// If the file ends right after the payload, the 3 padding bytes are zeroed instead of read. A
// failure after the head leaves the stream past that head.
int CBaseRecordFile::ReadFrame(void* frame, int& size)
{
    if (m_file == nullptr || frame == nullptr || size <= 0)
        return -1;
    uint8_t head[wznet::kJtFrameHeadSize] = {};
    if (!Read(head, sizeof head) || !wznet::jt_magic_record(reinterpret_cast<const char*>(head)))
        return -1;
    const uint64_t len = wznet::load_le32(head + 12);
    const uint64_t total = jtrec::round_up8(len + wznet::kJtFrameHeadSize);
    if (total > static_cast<uint64_t>(size))
        return -1;
    std::memcpy(frame, head, sizeof head);
    uint8_t* body = static_cast<uint8_t*>(frame) + sizeof head;
    // The last frame of a bare stream may lack its padding; the payload itself must be whole.
    const int64_t here = Tell();
    const uint64_t avail = here < 0 || here > Length() ? 0 : static_cast<uint64_t>(Length() - here);
    if (avail < len)
        return -1;
    const uint64_t want = std::min<uint64_t>(total - sizeof head, avail);
    if (!Read(body, want))
        return -1;
    std::memset(body + want, 0, total - sizeof head - want);
    size = static_cast<int>(total);
    return 0;
}

// size counts the tail, which is taken from tail and not from frame. With size 150 and a 10-byte
// tail, 140 bytes come from frame, 10 from tail, then 2 zeros, and size becomes 152.
int CBaseRecordFile::WriteFrame(void* frame, int& size, const JTFrameTail* tail)
{
    if (m_file == nullptr || frame == nullptr || size < 0)
        return -1;
    const size_t tailSize = tail != nullptr ? tail->bytes.size() : 0;
    if (static_cast<size_t>(size) < tailSize)
        return -1;
    if (!Write(frame, size - tailSize) || (tailSize != 0 && !Write(tail->bytes.data(), tailSize)))
        return -1;
    static const uint8_t zeros[8] = {};
    const size_t pad = jtrec::round_up8(size) - size;
    if (pad != 0 && !Write(zeros, pad))
        return -1;
    size += static_cast<int>(pad);
    return 0;
}

int CBaseRecordFile::SeekByTime(uint64_t) { return -1; }
int CBaseRecordFile::GetTimeRange(uint64_t&, uint64_t&) { return -1; }
int CBaseRecordFile::GetKeyFrameCount() { return -1; }
int CBaseRecordFile::SeekByKeyFrameIndex(int) { return -1; }

bool CBaseRecordFile::Read(void* buffer, size_t n)
{
    if (m_file == nullptr)
        return false;
    if (n == 0)
        return true;
    // Keeps a read from running into the next segment, and refuses it before any byte is consumed.
    // Open leaves m_limit at 0 for a writer, so the bound is for readers only.
    if (m_readMode) {
        const int64_t here = Tell();
        if (here < 0 || here > Length() || static_cast<uint64_t>(Length() - here) < n)
            return false;
    }
    return std::fread(buffer, 1, n, m_file) == n;
}

bool CBaseRecordFile::ReadAt(int64_t offset, void* buffer, size_t n)
{
    if (m_file == nullptr || !m_readMode || offset < 0 || offset > Length() ||
        static_cast<uint64_t>(Length() - offset) < n)
        return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    off_t at = static_cast<off_t>(m_base + offset);
    while (n > 0) {
        const ssize_t r = pread(fileno(m_file), p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// True means the stream took the bytes; a full disk may show only in Flush or Close.
bool CBaseRecordFile::Write(const void* buffer, size_t n)
{
    return m_file != nullptr && (n == 0 || std::fwrite(buffer, 1, n, m_file) == n);
}

bool CBaseRecordFile::Flush()
{
    return m_file != nullptr && std::fflush(m_file) == 0 && !std::ferror(m_file);
}

int64_t CBaseRecordFile::Tell()
{
    if (m_file == nullptr)
        return -1;
    const off_t pos = ftello(m_file);
    return pos < 0 ? -1 : static_cast<int64_t>(pos) - m_base;
}

// For a reader SEEK_END means the segment's end: with base 4096 and limit 10000, offset -8 goes to
// file position 9992, which Tell reports as 5896. A target past the limit is accepted; the next
// Read refuses it.
int CBaseRecordFile::Seek(int64_t offset, int whence)
{
    if (m_file == nullptr)
        return -1;
    int64_t target = offset;
    if (whence == SEEK_SET)
        target = m_base + offset;
    else if (whence == SEEK_END && m_readMode)
        target = m_limit + offset;
    else
        return fseeko(m_file, offset, whence) == 0 ? 0 : -1;
    if (target < 0)
        return -1;
    return fseeko(m_file, target, SEEK_SET) == 0 ? 0 : -1;
}

// Both are absolute file offsets, limit being the end and not a length. The stream does not move,
// so a Seek has to follow.
void CBaseRecordFile::SelectSegment(uint64_t base, uint64_t limit)
{
    m_base = static_cast<int64_t>(base);
    m_limit = static_cast<int64_t>(limit);
}

// Only every fifth call compares; the others return false. time is in microseconds and days are
// UTC. The first comparison has no earlier day and only records one; later, a check at 23:59
// followed by one at 00:01 gives true.
bool CBaseRecordFile::CrossDay(uint64_t time)
{
    if (++m_dayCalls < 5)
        return false;
    const time_t secs = static_cast<time_t>(time / 1000000);
    struct tm tmv {};
    gmtime_r(&secs, &tmv);
    if (!m_dayKnown) {
        m_dayLastYday = tmv.tm_yday;
        m_dayKnown = true;
    }
    const bool changed = (tmv.tm_hour == 0 && m_dayLastHour == 23) || tmv.tm_yday != m_dayLastYday;
    m_dayLastHour = tmv.tm_hour;
    m_dayLastYday = tmv.tm_yday;
    m_dayCalls = 0;
    return changed;
}

// The dot is looked for in the whole path, so "/rec.d/file" has one and gets the private format.
// Only three characters are compared: "a.avi2" is AVI.
std::unique_ptr<CBaseRecordFile> CreateRecordFile(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr)
        return nullptr;
    if (std::strncmp(dot + 1, "avi", 3) == 0)
        return std::make_unique<CWZAVIRecordFile>();
    if (std::strncmp(dot + 1, "mp4", 3) == 0)
        return std::make_unique<CWZMP4RecordFile>();
    return std::make_unique<CWZPrivateRecordFile>();
}

// code receives -1 when no class fits the name, otherwise what Open returned.
std::unique_ptr<CBaseRecordFile> OpenRecordFile(const char* path, bool read, const char* password, bool checkPassword,
                                                const backupspecialinfo_t* backup, bool passwordInHead, int segment,
                                                int* code)
{
    auto file = CreateRecordFile(path);
    int rc = -1;
    if (file)
        rc = file->Open(path, read, password, checkPassword, backup, passwordInHead, segment);
    if (code != nullptr)
        *code = rc;
    if (rc != 0)
        return nullptr;
    return file;
}
