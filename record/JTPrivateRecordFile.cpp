#include "JTPrivateRecordFile.h"

#include <algorithm>
#include <cstring>

using namespace jtrec;
using wznet::kJtFrameHeadSize;
using wznet::load_le16;
using wznet::load_le32;
using wznet::load_le64;
using wznet::store_le16;
using wznet::store_le32;
using wznet::store_le64;

namespace {

constexpr char kIndexMagic[8] = {'L', 'i', 's', 't', 'I', 'd', 'x', 0};
constexpr char kCrypto1[8] = {'C', 'r', 'y', 'p', 't', 'o', '1', 0};
constexpr char kCrypto2[8] = {'C', 'r', 'y', 'p', 't', 'o', '2', 0};

bool is(const uint8_t* p, const char* magic, size_t n) { return std::memcmp(p, magic, n) == 0; }

uint16_t frame_checksum(uint32_t start, const uint8_t* p, size_t n)
{
    // Only the low 16 bits of the CRC are kept: 0x12345678 becomes 0x5678. The start value lets
    // one frame's checksum feed the next.
    return static_cast<uint16_t>(crc32_update(start, p, n));
}

}  // namespace

CWZPrivateRecordFile::CWZPrivateRecordFile() { Tidy(); }

CWZPrivateRecordFile::~CWZPrivateRecordFile() { Close(); }

// Resets what belongs to one file's layout and read position. Password, keys, segments and chain
// are left to Open, because OpenRead calls this again halfway, after a segment has been chosen.
void CWZPrivateRecordFile::Tidy()
{
    std::memset(m_head, 0, sizeof m_head);
    m_startTime = m_endTime = 0;
    m_index.clear();
    m_waitKeyFrame = true;
    m_writePos = kFirstFrameOffset;
    m_firstFrame = kFirstFrameOffset;
    m_mediaLen = kMediaInfoSize;
    m_seekTarget = 0;
    m_lastKeyOffset = 0;
    m_lastKeyNumber = 0;
    m_markPending = false;
    m_leadingRef = false;
    m_deliverFirst = false;
    m_writeFailed = false;
    m_indexIntact = false;
    m_fileIndexItems = 0;
    m_fileItemSize = 0;
    m_indexEnd = 0;
}

int CWZPrivateRecordFile::Open(const char* path, bool read, const char* password, bool checkPassword,
                               const backupspecialinfo_t* backup, bool passwordInHead, int segment)
{
    // Close comes before Tidy: a recording still being written needs its index, write position and
    // times to finish its file.
    Close();
    Tidy();
    m_password.clear();
    m_km.reset();
    m_encipher.reset();
    m_decipher.reset();
    m_chain = 0;
    m_lastType = '0';
    m_segments.clear();
    m_segment = 0;
    return read ? OpenRead(path, password, checkPassword, segment)
                : OpenWrite(path, password, backup, passwordInHead);
}

// ---------------------------------------------------------------- writer

int CWZPrivateRecordFile::OpenWrite(const char* path, const char* password, const backupspecialinfo_t* backup,
                                    bool passwordInHead)
{
    if (CBaseRecordFile::Open(path, false, password, false, backup, passwordInHead, 0) != 0)
        return -1;
    // The name says whether the head holds the password field: PLURFile if so, VOXAFile if not.
    // "Data" marks a file not yet closed; WriteFileInfo turns it into "Full".
    std::memcpy(m_head, "VOXAFile", 8);
    store_le32(m_head + 8, kMediaInfoSize);
    std::memcpy(m_head + 12, "Data", 4);
    if (password != nullptr) {
        m_password = password;
        bool ok;
        if (!m_password.empty() && passwordInHead) {
            // The enciphered password is also the salt, so a reader that checks it derives the same key.
            const auto field = encode_password_field(m_password);
            ok = field.has_value();
            if (ok) {
                std::memcpy(m_head, "PLURFile", 8);
                std::memcpy(m_head + 24, field->data(), 16);
                ok = GenerateSaltAndKI(true);
            }
        } else {
            // Here the password leaves no trace in the head except the random salt, so a reader
            // can find a wrong password only through the checks on tail and first frame.
            ok = GenerateSaltAndKI(false);
        }
        if (!ok) {
            CBaseRecordFile::Close();
            return -1;
        }
    }
    // The zeroed media block keeps the place for the start and end times, which are known only at
    // the end.
    static const uint8_t media[kMediaInfoSize] = {};
    if (!Write(m_head, sizeof m_head) || !Write(media, sizeof media)) {
        CBaseRecordFile::Close();
        return -1;
    }
    m_writePos = kFirstFrameOffset;
    return 0;
}

// Derives the key from m_password and the salt, so the password must be set before. A writer
// without a password field draws a random salt and stores it at byte 24 of the head. A reader
// passes true in both cases, since the salt stands at that place either way.
bool CWZPrivateRecordFile::GenerateSaltAndKI(bool fromHead)
{
    if (fromHead) {
        std::memcpy(m_salt, m_head + 24, kSaltSize);
    } else {
        if (!random_salt(m_salt))
            return false;
        std::memcpy(m_head + 24, m_salt, kSaltSize);
    }
    m_km = derive_key_material(m_password, m_salt);
    // The old ciphers go first, so that a failed derivation leaves none from an earlier key.
    m_encipher.reset();
    m_decipher.reset();
    if (!m_km)
        return false;
    m_encipher.emplace(*m_km, 32, true);
    m_decipher.emplace(*m_km, 32, false);
    return true;
}

// Checksum and cipher span of one frame; the enciphered bytes go to m_cipherBuf, the extension to m_ext.
int CWZPrivateRecordFile::ProtectFrame(const uint8_t* payload, uint32_t n, uint8_t type, uint64_t time)
{
    std::memset(m_ext, 0, sizeof m_ext);
    uint16_t checksum = 0;
    m_cipherBuf.clear();
    if (type == 'A' || type == 'I') {
        checksum = frame_checksum(0, payload, n);
        if (type == 'I')
            m_chain = 0;
        const auto region = wznet::jt_cipher_region(type, n);
        if (!m_km)
            return -8;
        m_cipherBuf.resize(region.size);
        const RecordFrameCipher& cipher = *m_encipher;
        // The frame time is an input of the cipher, so the reader needs exactly the time stored in
        // the head.
        if (!cipher.pass(payload + region.offset, region.size, m_cipherBuf.data(), time))
            return -8;
    } else if (type == 'P' || type == 'V') {
        checksum = frame_checksum(m_chain, payload, n);
        m_chain = checksum;
    }
    // The extension takes 11 bytes: 4 for the mark, 4 for its length, 1 for the value 1 and 2 for
    // the checksum. UnprotectFrame tests each of these.
    std::memcpy(m_ext, "WZFt", 4);
    store_le32(m_ext + 4, kExtensionSize);
    m_ext[8] = 1;
    store_le16(m_ext + 9, checksum);
    return 0;
}

int CWZPrivateRecordFile::WriteFrame(void* frame, int& size, const JTFrameTail*)
{
    if (m_file == nullptr || m_readMode || frame == nullptr || size < static_cast<int>(kJtFrameHeadSize))
        return -1;
    uint8_t* bytes = static_cast<uint8_t*>(frame);
    const uint32_t n = load_le32(bytes + 12);
    // The sum is made in 64 bits so that it cannot wrap. The upper limit leaves room for head,
    // extension and padding, so that the written size still fits an int.
    if (static_cast<uint64_t>(n) + kJtFrameHeadSize > static_cast<uint64_t>(size) || n > 0x7FFFFF00u)
        return -1;
    const uint8_t type = bytes[4];
    const uint64_t time = load_le64(bytes + 16);
    m_lastType = type;
    if (m_waitKeyFrame && type != 'I')
        return 0;

    uint8_t head[kJtFrameHeadSize];
    std::memcpy(head, bytes, sizeof head);
    const uint8_t* payload = bytes + kJtFrameHeadSize;
    const bool protect = !m_password.empty();
    wznet::JtCipherRegion region{};
    // The changes go into the copied head and m_cipherBuf. For P and V the region stays empty, so
    // the three payload writes below come down to one of the whole payload.
    if (protect) {
        if (ProtectFrame(payload, n, type, time) != 0)
            return -8;
        if (type == 'A' || type == 'I')
            region = wznet::jt_cipher_region(type, n);
        std::memcpy(head, "WZFe", 4);
        store_le32(head + 12, n + static_cast<uint32_t>(kExtensionSize));
    }
    // Done only once protection has succeeded, so a first key frame that fails leaves the writer
    // still waiting for one.
    if (m_waitKeyFrame) {
        m_waitKeyFrame = false;
        m_startTime = time;
        store_le32(m_backup.bytes + kBackupChannelOffset, bytes[6]);
    }

    // A protected payload of 1000 bytes becomes 1011 with its extension and gets 5 bytes of
    // padding; with the 40-byte head the frame takes 1056. The head's length says 1011, without
    // the padding.
    const uint64_t body = n + (protect ? kExtensionSize : 0);
    const uint64_t pad = round_up8(body) - body;
    static const uint8_t zeros[8] = {};
    bool ok = Write(head, sizeof head);
    if (protect) {
        ok = ok && Write(payload, region.offset) && Write(m_cipherBuf.data(), region.size) &&
             Write(payload + region.offset + region.size, n - region.offset - region.size) &&
             Write(m_ext, sizeof m_ext);
    } else {
        ok = ok && Write(payload, n);
    }
    ok = ok && Write(zeros, pad);
    if (!ok) {
        // After a partial write the positions no longer match the file. The flag keeps
        // WriteFileInfo from adding an index, the file stays marked "Data", and a reader rebuilds
        // the index up to the damage.
        m_writeFailed = true;
        return -1;
    }

    int rc = 0;
    // m_writePos still points at this frame's head here, so it must not move before the index
    // entry is made.
    if (type == 'I') {
        m_lastKeyOffset = m_writePos;
        m_lastKeyNumber = load_le32(bytes + 8);
    }
    if (type == 'I' || type == 'V') {
        m_index.push_back({time, m_writePos, m_lastKeyOffset, 0});
        m_endTime = time;
        rc = CrossDay(time) ? 2 : 0;
    }
    const uint64_t written = kJtFrameHeadSize + body + pad;
    m_writePos += written;
    size = static_cast<int>(written);
    return rc;
}

// CRC over head, media block, index head, items and, if asked, the backup block, in that order.
// Writer and CheckFileIntegrity must feed the same bytes, so the head passed in must already say
// "Full".
uint32_t CWZPrivateRecordFile::StructureCrc(const uint8_t* head, const uint8_t* media, size_t mediaLen,
                                            const uint8_t* indexHead, const std::vector<uint8_t>& items,
                                            bool withBackup) const
{
    uint32_t crc = crc32_update(0, head, kPrivateHeadSize);
    crc = crc32_update(crc, media, mediaLen);
    crc = crc32_update(crc, indexHead, kIndexHeadSize);
    crc = crc32_update(crc, items.data(), items.size());
    if (withBackup)
        crc = crc32_update(crc, m_backup.bytes, kBackupSize);
    return crc;
}

// The closing sequence. "Full" goes into the head last, once everything else has reached the
// file, so a file whose close failed never claims to be complete.
int CWZPrivateRecordFile::WriteFileInfo()
{
    if (m_file == nullptr || m_readMode)
        return 0;
    if (m_writeFailed)
        return -1;
    // With no frame stored there is nothing to index; the file keeps its "Data" mark and empty
    // media block.
    if (m_writePos == kFirstFrameOffset)
        return Flush() ? 0 : -1;
    if (!Flush())
        return -1;
    // The index begins where the next frame would have gone, and the head points a reader there.
    store_le64(m_head + 16, m_writePos);
    uint8_t media[kMediaInfoSize];
    store_le64(media, m_startTime);
    store_le64(media + 8, m_endTime);
    uint8_t indexHead[kIndexHeadSize];
    std::memcpy(indexHead, kIndexMagic, 8);
    store_le16(indexHead + 8, 0);
    store_le16(indexHead + 10, kIndexItemSize);
    // The size counts the bytes of all items: three entries give 48.
    store_le32(indexHead + 12, static_cast<uint32_t>(kIndexItemSize * m_index.size()));
    std::vector<uint8_t> items(kIndexItemSize * m_index.size());
    for (size_t i = 0; i < m_index.size(); ++i) {
        store_le64(items.data() + 16 * i, m_index[i].time);
        store_le64(items.data() + 16 * i + 8, m_index[i].frame_offset);
    }
    // The backup block takes the final times before it is written and before the CRC runs over it.
    if (m_hasBackup) {
        store_le64(m_backup.bytes + kBackupStartOffset, m_startTime);
        store_le64(m_backup.bytes + kBackupEndOffset, m_endTime);
    }
    // The fixed places near the start are patched first. Index, items and backup block follow the
    // frames, which leaves the file position where the tail belongs.
    if (Seek(16, SEEK_SET) != 0 || !Write(m_head + 16, 8) || Seek(40, SEEK_SET) != 0 || !Write(media, sizeof media) ||
        Seek(static_cast<int64_t>(m_writePos), SEEK_SET) != 0 || !Write(indexHead, sizeof indexHead) ||
        !Write(items.data(), items.size()) || (m_hasBackup && !Write(m_backup.bytes, kBackupSize)))
        return -1;
    // Only the copy in memory changes at this point, because the CRC has to cover the head as it
    // will finally stand.
    std::memcpy(m_head + 12, "Full", 4);
    if (!m_password.empty()) {
        uint8_t tail[kTailSize];
        // The mark tells the reader whether a backup block stands before the tail and counts in
        // the CRC.
        std::memcpy(tail, m_hasBackup ? kCrypto2 : kCrypto1, 8);
        store_le64(tail + 8, StructureCrc(m_head, media, sizeof media, indexHead, items, m_hasBackup));
        if (!m_km)
            return -1;
        const RecordFrameCipher& cipher = *m_encipher;
        // A tail has no frame time, so the first eight bytes of the salt are used instead;
        // CheckFileIntegrity does the same.
        if (!cipher.pass(tail, sizeof tail, tail, load_le64(m_salt)) || !Write(tail, sizeof tail))
            return -1;
    }
    if (!Flush() || Seek(12, SEEK_SET) != 0 || !Write("Full", 4) || !Flush())
        return -1;
    return 0;
}

int CWZPrivateRecordFile::Close()
{
    int rc = 0;
    // The index needs the file, the password and the ciphers, so it is written before any of them
    // is released. Its error takes precedence over that of the base class.
    if (m_file != nullptr && !m_readMode)
        rc = WriteFileInfo();
    const int closed = CBaseRecordFile::Close();
    m_index.clear();
    m_km.reset();
    m_encipher.reset();
    m_decipher.reset();
    m_password.clear();
    return rc != 0 ? rc : closed;
}

// ---------------------------------------------------------------- reader

int CWZPrivateRecordFile::OpenContainerSegment(int segment)
{
    uint8_t head[12];
    // A file too short for this head or without the COMV mark is taken as a single recording, and
    // the segment number is ignored.
    if (!Read(head, sizeof head))
        return Seek(0, SEEK_SET);
    if (!is(head, "COMV", 4))
        return Seek(0, SEEK_SET);
    const unsigned entries = load_le16(head + 4);
    const unsigned skip = load_le16(head + 8);
    if (Seek(skip, SEEK_CUR) != 0)
        return -1;
    bool allLists = true;
    for (unsigned i = 0; i < entries; ++i) {
        const int64_t at = Tell();
        uint8_t e[24];
        if (at < 0 || !Read(e, sizeof e) || !is(e + 4, "LIST", 4)) {
            // A bad entry does not end the loop, but it makes the whole container fail below, even
            // if the wanted segment was fine.
            allLists = false;
            if (Seek(at, SEEK_SET) != 0)
                return -1;
            continue;
        }
        WZFileSegmentItem item;
        item.entry_size = load_le32(e);
        item.length = load_le32(e + 12);
        item.offset = load_le64(e + 16);
        // A segment must lie inside the file and the next entry must come after this one.
        if (item.entry_size < sizeof e || item.offset > static_cast<uint64_t>(Length()) ||
            item.length > static_cast<uint64_t>(Length()) - item.offset ||
            Seek(at + item.entry_size, SEEK_SET) != 0) {
            allLists = false;
            continue;
        }
        m_segments.push_back(item);
    }
    if (!allLists || segment < 0 || static_cast<size_t>(segment) >= entries || m_segments.size() != entries)
        return -1;
    m_segment = segment;
    const WZFileSegmentItem& s = m_segments[segment];
    // The segment is selected before the last Seek, because ReadFileHeadInfo reads from the
    // position left here.
    SelectSegment(s.offset, s.offset + s.length);
    return Seek(0, SEEK_SET);
}

int CWZPrivateRecordFile::OpenRead(const char* path, const char* password, bool checkPassword, int segment)
{
    if (CBaseRecordFile::Open(path, true, password, checkPassword, nullptr, false, segment) != 0)
        return -1;
    // Opening goes through segment, head, index and then the first frame. -4 stands for a missing
    // or wrong password, -7 for a protected file whose key, tail or first frame fails, and -1 for
    // most other failures.
    if (OpenContainerSegment(segment) != 0) {
        CBaseRecordFile::Close();
        return -1;
    }
    const bool havePassword = password != nullptr && password[0] != 0;
    int rc = ReadFileHeadInfo(password, checkPassword);
    if (rc == 0 && ReadFileTailInfo() != 0)
        rc = -1;
    if (rc == 0) {
        // The first frame's mark, not the file's name field, decides whether a password is needed.
        uint8_t head[kJtFrameHeadSize];
        if (Seek(static_cast<int64_t>(m_firstFrame), SEEK_SET) != 0 || !Read(head, sizeof head)) {
            Close();
            return -1;
        }
        if (password != nullptr)
            m_password = password;
        if (Seek(static_cast<int64_t>(m_firstFrame), SEEK_SET) != 0) {
            Close();
            return -1;
        }
        // A plain file is ready at this point, with the position back on its first frame.
        if (!is(head, "WZFe", 4))
            return 0;
        if (!havePassword) {
            Close();
            return -4;
        }
        // The salt comes from the head that ReadFileHeadInfo has loaded into m_head.
        if (!GenerateSaltAndKI(true)) {
            Close();
            return -7;
        }
        // A file whose close never finished has no tail to check; its first frame still must verify.
        if (m_indexIntact && TailPresent() && CheckFileIntegrity() != 0) {
            Close();
            return -7;
        }
        // The size comes from the file, so it is limited before memory is allocated for it. A
        // stored length of 1011 makes 40 + 1016 = 1056 bytes.
        const uint64_t firstBytes = kJtFrameHeadSize + round_up8(load_le32(head + 12));
        if (firstBytes > kMaxFrameBytes) {
            Close();
            return -7;
        }
        // Reading one frame as a trial shows a wrong key as a checksum mismatch now and not at the
        // first ReadFrame.
        std::vector<uint8_t> first(firstBytes);
        int size = static_cast<int>(first.size());
        const uint16_t chain = m_chain;
        if (Seek(static_cast<int64_t>(m_firstFrame), SEEK_SET) != 0 || ReadOneFrame(first.data(), size) != 0) {
            Close();
            return -7;
        }
        // The trial read may have moved the chain, so chain and position both go back for the
        // caller's first read.
        m_chain = chain;
        if (Seek(static_cast<int64_t>(m_firstFrame), SEEK_SET) != 0) {
            Close();
            return -7;
        }
        return 0;
    }
    // A bare stream of frames without the file head.
    uint8_t head[kJtFrameHeadSize];
    // The failed attempt may have left times, index entries or a first frame offset behind, and
    // GenerateTailInfo refuses to work with both times set. Only plain WZFm frames are accepted,
    // as there is no head to take a salt from.
    Tidy();
    m_firstFrame = 0;
    if (Seek(0, SEEK_SET) == 0 && Read(head, sizeof head) && is(head, "WZFm", 4) && Seek(0, SEEK_SET) == 0 &&
        GenerateTailInfo() == 0 && Seek(0, SEEK_SET) == 0) {
        if (password != nullptr)
            m_password = password;
        return 0;
    }
    Close();
    // The first attempt's code is returned, so that a rejected password still shows as -4.
    return rc;
}

int CWZPrivateRecordFile::ReadFileHeadInfo(const char* password, bool checkPassword)
{
    if (!Read(m_head, sizeof m_head))
        return -1;
    const bool plur = is(m_head, "PLURFile", 8);
    if (!plur && !is(m_head, "VOXAFile", 8))
        return -1;
    // Without checkPassword the stored field is not compared; a wrong password then fails later,
    // when OpenRead tries the first enciphered frame.
    if (plur && checkPassword) {
        if (password == nullptr || password[0] == 0)
            return -4;
        const auto stored = decode_password_field(m_head + 24);
        if (!stored || *stored != password)
            return -4;
    }
    // The media block may be longer than the part known here. The remainder is skipped, and the
    // first frame starts behind the full stated length.
    m_mediaLen = load_le32(m_head + 8);
    if (m_mediaLen < kMediaInfoSize || m_mediaLen > static_cast<uint64_t>(Length()) - kPrivateHeadSize)
        return -1;
    uint8_t media[kMediaInfoSize];
    if (!Read(media, sizeof media) || Seek(m_mediaLen - kMediaInfoSize, SEEK_CUR) != 0)
        return -1;
    m_startTime = load_le64(media);
    m_endTime = load_le64(media + 8);
    m_firstFrame = kPrivateHeadSize + static_cast<uint64_t>(m_mediaLen);
    return 0;
}

int CWZPrivateRecordFile::ReadFileTailInfo()
{
    if (is(m_head + 12, "Full", 4)) {
        if (DirectlyReadTailInfo() == 0) {
            // Set even if ReadRefFrameInfo then fails: the index block itself was readable, so
            // OpenRead still checks the tail against it while the entries are rebuilt.
            m_indexIntact = true;
            if (ReadRefFrameInfo() == 0)
                return 0;
        }
    }
    // Never closed, or its index is cut or damaged: rebuild the index from the frames.
    m_index.clear();
    // The times must be zero again, because GenerateTailInfo returns -1 when both are already set.
    m_startTime = m_endTime = 0;
    m_markPending = m_leadingRef = false;
    m_lastKeyOffset = 0;
    if (Seek(static_cast<int64_t>(m_firstFrame), SEEK_SET) != 0)
        return -1;
    return GenerateTailInfo();
}

// Loads the index the head points to. Every size from the file is held against the file length
// before use, and a misfit gives -1, which makes the caller rebuild.
int CWZPrivateRecordFile::DirectlyReadTailInfo()
{
    const uint64_t length = static_cast<uint64_t>(Length());
    const uint64_t indexOffset = load_le64(m_head + 16);
    if (indexOffset < m_firstFrame || indexOffset > length || length - indexOffset < kIndexHeadSize)
        return -1;
    uint8_t ih[kIndexHeadSize];
    if (Seek(static_cast<int64_t>(indexOffset), SEEK_SET) != 0 || !Read(ih, sizeof ih))
        return -1;
    // The stated size includes extra bytes between index head and items. With size 52, extra 4 and
    // items of 24 bytes, 48 remain, which makes 2 items.
    const uint32_t extra = load_le16(ih + 8);
    const uint32_t itemSize = load_le16(ih + 10);
    uint64_t count = load_le32(ih + 12);
    if (count < extra || !is(ih, kIndexMagic, 8))
        return -1;
    if (Seek(extra, SEEK_CUR) != 0)
        return -1;
    count -= extra;
    // Longer items are accepted; only their first 16 bytes, time and offset, are used.
    if (itemSize < kIndexItemSize || count < itemSize)
        return -1;
    const uint64_t items = count / itemSize;
    const uint64_t itemsStart = indexOffset + kIndexHeadSize + extra;
    if (itemsStart > length || items * itemSize > length - itemsStart)
        return -1;
    std::vector<uint8_t> item(itemSize);
    m_index.clear();
    for (uint64_t i = 0; i < items; ++i) {
        if (!Read(item.data(), itemSize))
            return -1;
        const uint64_t t = load_le64(item.data());
        const uint64_t off = load_le64(item.data() + 8);
        // The frame's own offset is a first value for the key frame; ReadRefFrameInfo corrects it
        // for V frames, since the file does not store it.
        m_index.push_back({t, off, off, 0});
    }
    // If the media block lacks a time, both are taken from the first and last entry.
    if ((m_startTime == 0 || m_endTime == 0) && m_index.size() >= 2) {
        m_startTime = m_index.front().time;
        m_endTime = m_index.back().time;
    }
    m_fileIndexItems = items;
    m_fileItemSize = itemSize;
    // The backup block, if there is one, starts here; TailPresent measures from this point too.
    m_indexEnd = itemsStart + items * itemSize;

    std::memset(m_backup.bytes, 0, sizeof m_backup.bytes);
    m_hasBackup = false;
    // A missing or different block is no error; the file simply counts as having no backup.
    if (Read(m_backup.bytes, 16) && is(m_backup.bytes, "BackInfo", 8) && load_le32(m_backup.bytes + 8) == 512 &&
        Read(m_backup.bytes + 16, kBackupSize - 16))
        m_hasBackup = true;
    return 0;
}

int CWZPrivateRecordFile::ReadRefFrameInfo()
{
    uint8_t h[kJtFrameHeadSize];
    for (auto& item : m_index) {
        if (item.frame_offset < m_firstFrame || item.frame_offset > INT64_MAX ||
            !ReadAt(static_cast<int64_t>(item.frame_offset), h, sizeof h))
            return -1;
        if (h[4] == 'I') {
            m_lastKeyOffset = item.frame_offset;
            m_lastKeyNumber = load_le32(h + 8);
        } else if (h[4] == 'V') {
            if (m_lastKeyOffset == 0)
                return -1;
            item.key_offset = m_lastKeyOffset;
        } else {
            return -1;
        }
    }
    if (m_index.empty())
        return -1;
    uint8_t next[kJtFrameHeadSize];
    const WZFileFrameIndexItem& first = m_index.front();
    // Looks at the frame right behind the first indexed one. If that is a V frame, the recording
    // starts at its time, and the frame in front only serves decoding.
    if (Seek(static_cast<int64_t>(first.frame_offset), SEEK_SET) == 0 && Read(h, sizeof h) &&
        Seek(static_cast<int64_t>(round_up8(load_le32(h + 12))), SEEK_CUR) == 0 && Read(next, sizeof next) &&
        is(next, "WZFm", 4) && next[4] == 'V') {
        m_index.front().reference = 1;
        m_startTime = load_le64(next + 16);
        m_markPending = true;
        m_leadingRef = true;
    }
    return 0;
}

// Builds the index by walking the frames from the current position, so callers seek to the first
// frame before. The walk ends quietly at the first head without a known mark or the first cut
// frame, and what was found until then counts.
int CWZPrivateRecordFile::GenerateTailInfo()
{
    const uint64_t length = static_cast<uint64_t>(Length());
    uint64_t lastP = 0;
    unsigned counted = 0;
    for (;;) {
        const int64_t pos = Tell();
        uint8_t h[kJtFrameHeadSize] = {};
        if (pos < 0 || !Read(h, sizeof h) || !wznet::jt_magic_record(reinterpret_cast<const char*>(h)))
            break;
        const uint64_t len = load_le32(h + 12);
        // Only frames whose payload is whole in the file count.
        if (len > length - static_cast<uint64_t>(pos) - kJtFrameHeadSize)
            break;
        const uint8_t type = h[4];
        const uint64_t t = load_le64(h + 16);
        const uint64_t at = static_cast<uint64_t>(pos);
        if (type == 'I' || type == 'V' || type == 'P')
            ++counted;
        if (type == 'I') {
            m_lastKeyOffset = at;
            m_lastKeyNumber = load_le32(h + 8);
            m_index.push_back({t, at, at, 0});
        } else if (type == 'V') {
            // A V frame as the second video frame makes the first entry a mere reference; audio
            // between them is not counted.
            if (counted == 2 && !m_index.empty()) {
                m_index.front().reference = 1;
                m_markPending = true;
                m_leadingRef = true;
            }
            m_index.push_back({t, at, m_lastKeyOffset, 0});
        } else if (type == 'P') {
            lastP = t;
        }
        // Lengths are stored without padding, so the step is rounded up: 1011 moves on by 1016.
        if (Seek(static_cast<int64_t>(at + kJtFrameHeadSize + round_up8(len)), SEEK_SET) != 0)
            break;
    }
    if (m_index.empty() || (m_startTime != 0 && m_endTime != 0))
        return -1;
    m_startTime = m_index.front().time;
    // A single entry would give an empty range, so the last P frame's time ends it.
    if (m_index.size() == 1) {
        m_endTime = lastP;
    } else {
        // The leading reference is not part of what is shown, so the range begins with the second
        // entry.
        if (m_leadingRef)
            m_startTime = m_index[1].time;
        m_endTime = m_index.back().time;
    }
    return 0;
}

// Whether the bytes behind the index hold all a closed protected file ends with (backup block and tail).
bool CWZPrivateRecordFile::TailPresent()
{
    const uint64_t length = static_cast<uint64_t>(Length());
    if (m_indexEnd > length)
        return false;
    const uint64_t rest = length - m_indexEnd;
    uint8_t magic[8];
    // The magic tells whether a backup block has to fit in as well before the tail can count as
    // present.
    const bool backup = rest >= 8 && Seek(static_cast<int64_t>(m_indexEnd), SEEK_SET) == 0 && Read(magic, 8) &&
                        is(magic, "BackInfo", 8);
    return rest >= (backup ? kBackupSize : 0) + kTailSize;
}

int CWZPrivateRecordFile::CheckFileIntegrity()
{
    const uint64_t length = static_cast<uint64_t>(Length());
    uint8_t tail[kTailSize];
    if (!m_km || length < kTailSize || Seek(-static_cast<int64_t>(kTailSize), SEEK_END) != 0 ||
        !Read(tail, sizeof tail))
        return -1;
    const RecordFrameCipher& cipher = *m_decipher;
    // A wrong key makes the mark below unreadable, so this check also catches a wrong password.
    if (!cipher.pass(tail, sizeof tail, tail, load_le64(m_salt)))
        return -1;
    uint64_t backup = 0;
    if (is(tail, kCrypto2, 8))
        backup = kBackupSize;
    else if (!is(tail, kCrypto1, 8))
        return -1;
    // Head and media block are read again from the file, so that the CRC covers the stored bytes.
    uint8_t head[kPrivateHeadSize];
    std::vector<uint8_t> media(m_mediaLen);
    if (Seek(0, SEEK_SET) != 0 || !Read(head, sizeof head) || !Read(media.data(), media.size()))
        return -1;
    const uint64_t itemBytes = std::min<uint64_t>(m_fileItemSize, kIndexItemSize);
    const uint64_t n = m_fileIndexItems;
    // The count is limited by division first, so that the product behind it cannot overflow.
    if (n > length / kIndexItemSize || 32 + backup + kIndexItemSize * n > length)
        return -1;
    uint8_t indexHead[kIndexHeadSize];
    std::vector<uint8_t> items(itemBytes * n);
    // The index is located from the end. The 32 is the index head plus the tail; three items
    // without a backup block put the index 80 bytes before the end.
    if (Seek(-static_cast<int64_t>(32 + backup + kIndexItemSize * n), SEEK_END) != 0 ||
        !Read(indexHead, sizeof indexHead) || !is(indexHead, kIndexMagic, 7) || !Read(items.data(), items.size()))
        return -1;
    if (backup != 0) {
        // StructureCrc takes the block from m_backup, so it has to be loaded there.
        if (Seek(-static_cast<int64_t>(kTailSize + kBackupSize), SEEK_END) != 0 ||
            !Read(m_backup.bytes, kBackupSize) || !is(m_backup.bytes, "BackInfo", 8) ||
            load_le32(m_backup.bytes + 8) != 512)
            return -1;
    }
    const uint32_t crc = StructureCrc(head, media.data(), media.size(), indexHead, items, backup != 0);
    return load_le64(tail + 8) == crc ? 0 : -1;
}

// One frame from the stream, deciphered and verified when it is enciphered.
int CWZPrivateRecordFile::ReadOneFrame(void* frame, int& size)
{
    if (CBaseRecordFile::ReadFrame(frame, size) != 0)
        return -1;
    uint8_t* bytes = static_cast<uint8_t*>(frame);
    if (is(bytes, "WZFe", 4))
        return UnprotectFrame(bytes);
    return 0;
}

// Undoes ProtectFrame in place: finds the extension, deciphers, verifies the checksum and gives
// the frame back its plain head. -8 is a cipher failure, -9 a missing extension or wrong checksum.
int CWZPrivateRecordFile::UnprotectFrame(uint8_t* frame)
{
    std::memset(m_ext, 0, sizeof m_ext);
    const uint32_t L = load_le32(frame + 12);
    uint8_t* payload = frame + kJtFrameHeadSize;
    // The writer always puts the 11-byte extension last; look there first, then search for it.
    uint32_t p = L;
    if (L >= kExtensionSize && is(payload + L - kExtensionSize, "WZFt", 4)) {
        // With a stored length of 1011 the payload proper is 1000 bytes.
        p = L - static_cast<uint32_t>(kExtensionSize);
    } else {
        const uint32_t from = L - std::min<uint32_t>(L, 100);
        for (uint32_t i = from; i + 4 <= L; ++i)
            if (is(payload + i, "WZFt", 4)) {
                p = i;
                break;
            }
    }
    const uint32_t n = p;
    uint32_t e = 0;
    // An extension that claims more than the bytes left counts as none. If no mark was found, p
    // equals L, e stays 0 and the frame fails below.
    if (p + 8 <= L) {
        e = load_le32(payload + p + 4);
        if (e > L - p)
            e = 0;
    }
    const uint8_t type = frame[4];
    const uint64_t time = load_le64(frame + 16);
    uint16_t checksum = 0;
    if (type == 'A' || type == 'I') {
        // The span is worked out from n, the length without the extension, as the writer did; L
        // would give a different one.
        const auto region = wznet::jt_cipher_region(type, n);
        if (!m_km)
            return -8;
        const RecordFrameCipher& cipher = *m_decipher;
        uint8_t* span = payload + region.offset;
        if (!cipher.pass(span, region.size, span, time))
            return -8;
        // The writer took the checksum before enciphering, so it can be compared only after
        // deciphering.
        checksum = frame_checksum(0, payload, n);
        if (type == 'I')
            m_chain = 0;
    } else if (type == 'P' || type == 'V') {
        checksum = frame_checksum(m_chain, payload, n);
        m_chain = checksum;
    }
    // The test on e comes first: it makes sure that the bytes at p + 8 to p + 10 belong to the
    // payload.
    if (e < kExtensionSize || payload[p + 8] != 1 || load_le16(payload + p + 9) != checksum)
        return -9;
    std::memcpy(frame, "WZFm", 4);
    // The length drops the extension again, 1011 back to 1000, and audio repeats it at byte 38.
    store_le32(frame + 12, n);
    if (type == 'A')
        store_le16(frame + 38, static_cast<uint16_t>(n));
    return 0;
}

int CWZPrivateRecordFile::ReadFrame(void* frame, int& size)
{
    if (m_file == nullptr || !m_readMode || frame == nullptr || size <= 0)
        return -1;
    // ReadOneFrame changes size, so each round must start again from the buffer's real room.
    const int capacity = size;
    for (;;) {
        size = capacity;
        const int rc = ReadOneFrame(frame, size);
        if (rc != 0)
            return rc;
        // A target is set after a seek to a V frame: reading starts at its key frame, and the
        // position after each frame is compared with the target.
        if (m_seekTarget != 0) {
            const int64_t pos = Tell();
            if (pos < 0)
                return -1;
            const uint64_t here = static_cast<uint64_t>(pos);
            if (here < m_seekTarget) {
                if (m_km) {
                    // Frames between the key frame and the target are read only to carry the checksum chain.
                    if (!m_deliverFirst)
                        continue;
                    m_deliverFirst = false;
                } else {
                    // Without a key there is no checksum chain to carry, so once the key frame is
                    // read the frames up to the target are jumped over.
                    if (Seek(static_cast<int64_t>(m_seekTarget), SEEK_SET) != 0)
                        return -1;
                    m_seekTarget = 0;
                }
            } else if (here == m_seekTarget) {
                if (Seek(static_cast<int64_t>(m_seekTarget), SEEK_SET) != 0)
                    return -1;
                m_seekTarget = 0;
            } else {
                // Passing the target means the index does not fit the frame borders.
                m_seekTarget = 0;
                return -9;
            }
        }
        // Applies to one frame only, the key frame that a decoder needs but a viewer should not
        // see.
        if (m_markPending) {
            static_cast<uint8_t*>(frame)[7] |= wznet::kJtFrameDecodeOnly;
            m_markPending = false;
        }
        return 0;
    }
}

// Finds the last entry whose time is not after the probe's, which needs the index in rising time
// order. With times 10, 20 and 30, a probe of 25 gives entry 1, and one of 5 gives entry 0. The
// index must not be empty.
size_t CWZPrivateRecordFile::GetFrameIndex(const WZFileFrameIndexItem& probe) const
{
    if (probe.reference)
        return m_index.size() - 1;
    const auto it = std::upper_bound(m_index.begin(), m_index.end(), probe.time,
                                     [](uint64_t t, const WZFileFrameIndexItem& item) { return t < item.time; });
    return it == m_index.begin() ? 0 : static_cast<size_t>(it - m_index.begin()) - 1;
}

int CWZPrivateRecordFile::SeekByTime(uint64_t time)
{
    if (m_file == nullptr || !m_readMode || m_index.empty())
        return -1;
    WZFileFrameIndexItem probe;
    probe.time = time;
    const WZFileFrameIndexItem& item = m_index[GetFrameIndex(probe)];
    // Reading resumes at the key frame, even for a V entry, since a V frame cannot be decoded
    // without it.
    const int rc = Seek(static_cast<int64_t>(item.key_offset), SEEK_SET);
    if (item.frame_offset != item.key_offset) {
        m_seekTarget = item.frame_offset;
        m_markPending = true;
    } else {
        // Clears a target left by an earlier seek, which would otherwise steer the next reads.
        m_seekTarget = 0;
    }
    // Lets ReadFrame hand out the key frame before it starts to skip towards the target.
    if (m_km)
        m_deliverFirst = true;
    return rc;
}

int CWZPrivateRecordFile::GetTimeRange(uint64_t& start, uint64_t& end)
{
    start = m_startTime;
    end = m_endTime;
    return 0;
}

int CWZPrivateRecordFile::GetKeyFrameCount() { return static_cast<int>(m_index.size()); }

int CWZPrivateRecordFile::SeekByKeyFrameIndex(int index)
{
    // The last entry is refused as well: with five entries, 0 to 3 are accepted and 4 gives -1.
    if (index < 0 || index > static_cast<int>(m_index.size()) - 2)
        return -1;
    // The seek goes by time, so among entries with the same time it lands on the last.
    return SeekByTime(m_index[index].time);
}
