// The system's own record format: a 40-byte head, the media info, the frames as they travel,
// then a key-frame index, the optional backup block and, with a password, an enciphered tail.
#pragma once

#include "BaseRecordFile.h"
#include "RecordProtection.h"

#include <optional>
#include <string>
#include <vector>

struct WZFileFrameIndexItem {
    uint64_t time = 0;
    uint64_t frame_offset = 0;
    uint64_t key_offset = 0;  // the I frame a V frame needs; an I frame's own offset
    uint8_t reference = 0;    // the first I frame serves only as the reference of the V frame behind it
};

namespace jtrec {
constexpr size_t kPrivateHeadSize = 40;
constexpr size_t kMediaInfoSize = 16;
constexpr uint64_t kFirstFrameOffset = kPrivateHeadSize + kMediaInfoSize;
constexpr size_t kIndexHeadSize = 16;
constexpr size_t kIndexItemSize = 16;
constexpr size_t kExtensionSize = 11;
constexpr size_t kTailSize = 16;
}  // namespace jtrec

class CWZPrivateRecordFile : public CBaseRecordFile {
public:
    CWZPrivateRecordFile();
    ~CWZPrivateRecordFile() override;

    int Open(const char* path, bool read, const char* password, bool checkPassword,
             const backupspecialinfo_t* backup, bool passwordInHead, int segment) override;
    int Close() override;
    int ReadFrame(void* frame, int& size) override;
    int WriteFrame(void* frame, int& size, const JTFrameTail* tail) override;
    int SeekByTime(uint64_t time) override;
    int GetTimeRange(uint64_t& start, uint64_t& end) override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;

    const std::vector<WZFileFrameIndexItem>& Index() const { return m_index; }

private:
    int OpenWrite(const char* path, const char* password, const backupspecialinfo_t* backup, bool passwordInHead);
    int OpenRead(const char* path, const char* password, bool checkPassword, int segment);
    int OpenContainerSegment(int segment);
    int ReadFileHeadInfo(const char* password, bool checkPassword);
    int ReadFileTailInfo();
    int DirectlyReadTailInfo();
    int ReadRefFrameInfo();
    int GenerateTailInfo();
    int WriteFileInfo();
    size_t GetFrameIndex(const WZFileFrameIndexItem& probe) const;
    void Tidy();
    bool GenerateSaltAndKI(bool fromHead);
    int CheckFileIntegrity();
    bool TailPresent();
    int ReadOneFrame(void* frame, int& size);
    int ProtectFrame(const uint8_t* frame, uint32_t len, uint8_t type, uint64_t time);
    int UnprotectFrame(uint8_t* frame);
    uint32_t StructureCrc(const uint8_t* head, const uint8_t* media, size_t mediaLen, const uint8_t* indexHead,
                          const std::vector<uint8_t>& items, bool withBackup) const;

    uint8_t m_head[jtrec::kPrivateHeadSize] = {};
    uint32_t m_mediaLen = jtrec::kMediaInfoSize;
    std::vector<WZFileFrameIndexItem> m_index;
    uint64_t m_writePos = jtrec::kFirstFrameOffset;
    uint64_t m_firstFrame = jtrec::kFirstFrameOffset;
    uint64_t m_seekTarget = 0;
    uint64_t m_lastKeyOffset = 0;
    uint32_t m_lastKeyNumber = 0;
    bool m_markPending = false;
    bool m_leadingRef = false;
    std::optional<jtrec::KeyMaterial> m_km;
    // Made with the key material: one key setup per file, not per frame.
    std::optional<jtrec::RecordFrameCipher> m_encipher;
    std::optional<jtrec::RecordFrameCipher> m_decipher;
    uint8_t m_salt[jtrec::kSaltSize] = {};
    std::string m_password;
    uint8_t m_lastType = '0';
    uint16_t m_chain = 0;
    uint8_t m_ext[jtrec::kExtensionSize] = {};
    bool m_deliverFirst = false;
    bool m_writeFailed = false;  // a frame did not reach the file: the close must not call it complete
    // Where the closed file's index told its structure lies; used by the tail check.
    bool m_indexIntact = false;
    uint64_t m_fileIndexItems = 0;
    uint32_t m_fileItemSize = 0;
    uint64_t m_indexEnd = 0;
    std::vector<uint8_t> m_cipherBuf;
};
