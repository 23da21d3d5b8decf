// Common base of the record-file family: the private format, AVI and MP4. One object is a writer
// or a reader for its whole life; one thread uses it at a time.
#pragma once

#include "jt_frame.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The caller's 512-byte block that private files carry behind their index.
struct backupspecialinfo_t {
    uint8_t bytes[512];
};
static_assert(sizeof(backupspecialinfo_t) == 512, "the backup block is 512 bytes");

namespace jtrec {
constexpr size_t kBackupSize = 512;
constexpr size_t kBackupChannelOffset = 12;
constexpr size_t kBackupStartOffset = 112;
constexpr size_t kBackupEndOffset = 120;
// The largest frame (head and payload) any reader of the system takes.
constexpr size_t kMaxFrameBytes = 2097192;
inline uint64_t round_up8(uint64_t n) { return (n + 7) & ~uint64_t(7); }
}  // namespace jtrec

// A block appended behind a frame's payload: u32 tag, u32 size (whole block), size - 8 data bytes.
struct JTFrameTail {
    std::vector<uint8_t> bytes;
};

// One segment of a COMV container: [offset, offset + length) of the whole file.
struct WZFileSegmentItem {
    uint32_t entry_size = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
};

class CBaseRecordFile {
public:
    CBaseRecordFile();
    virtual ~CBaseRecordFile();
    CBaseRecordFile(const CBaseRecordFile&) = delete;
    CBaseRecordFile& operator=(const CBaseRecordFile&) = delete;

    virtual int Open(const char* path, bool read, const char* password, bool checkPassword,
                     const backupspecialinfo_t* backup, bool passwordInHead, int segment);
    // 0, or -1 when a writer could not finish its file (it then does not claim to be complete).
    virtual int Close();
    // size: capacity in, bytes stored out.
    virtual int ReadFrame(void* frame, int& size);
    virtual int WriteFrame(void* frame, int& size, const JTFrameTail* tail);
    virtual int SeekByTime(uint64_t time);
    virtual int GetTimeRange(uint64_t& start, uint64_t& end);
    virtual int GetKeyFrameCount();
    virtual int SeekByKeyFrameIndex(int index);

    bool IsReadMode() const { return m_readMode; }
    const backupspecialinfo_t& BackupBlock() const { return m_backup; }
    bool HasBackupBlock() const { return m_hasBackup; }
    // The player's record-file input deciphers frames with this key before writing them.
    void SetStreamKey(const std::string& key) { m_streamKey = key; }
    const std::string& StreamKey() const { return m_streamKey; }
    uint8_t* ScratchFrame();

protected:
    [[nodiscard]] bool Read(void* buffer, size_t n);
    [[nodiscard]] bool Write(const void* buffer, size_t n);
    // n bytes at a segment offset straight from the file: neither the stream's position nor its
    // buffer move, so scattered small reads do not each refill the large stream buffer.
    [[nodiscard]] bool ReadAt(int64_t offset, void* buffer, size_t n);
    // Positions are relative to the selected segment, so Tell and Seek(…, SEEK_SET) agree.
    int64_t Tell();
    int Seek(int64_t offset, int whence);
    // Bytes of the file (or of the selected segment).
    int64_t Length() const { return m_limit - m_base; }
    [[nodiscard]] bool CrossDay(uint64_t time);
    // Flushes the stream and reports whether every byte so far reached the file.
    [[nodiscard]] bool Flush();
    void SelectSegment(uint64_t base, uint64_t limit);

    FILE* m_file = nullptr;
    bool m_readMode = false;
    bool m_waitKeyFrame = true;
    uint64_t m_startTime = 0;
    uint64_t m_endTime = 0;
    int m_dayCalls = 0;
    int m_dayLastHour = 0;
    int m_dayLastYday = 0;
    bool m_dayKnown = false;
    bool m_hasBackup = false;
    backupspecialinfo_t m_backup{};
    std::unique_ptr<uint8_t[]> m_scratch;
    std::vector<WZFileSegmentItem> m_segments;
    int m_segment = 0;
    std::string m_streamKey;

private:
    int64_t m_base = 0;
    int64_t m_limit = 0;
    std::vector<char> m_ioBuffer;
};

// Process-wide flag: the FFmpeg-based readers work only while it is set.
class ffmpeg_load {
public:
    static bool LoadDll(const char* path);
    static bool UnLoadDll();
    static bool s_ffmpeg_init_success;
};

// The class a file name asks for: "avi" and "mp4" (the three characters after the last dot,
// case-sensitive) pick AVI and MP4, anything else the private format; no dot gives null.
std::unique_ptr<CBaseRecordFile> CreateRecordFile(const char* path);
// CreateRecordFile followed by Open; null when either fails.
std::unique_ptr<CBaseRecordFile> OpenRecordFile(const char* path, bool read, const char* password,
                                                bool checkPassword, const backupspecialinfo_t* backup,
                                                bool passwordInHead, int segment, int* code = nullptr);
