#include "mp4_demuxer.h"

#include "jt_frame.h"
#include "mp4_atoms.h"

#include <algorithm>
#include <cstring>

using mp4::be32;

namespace {

constexpr size_t kRecord = 48;
constexpr uint64_t kMaxBoxInMemory = 256ull << 20;

uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

bool is_nal_codec(uint8_t codec) { return codec == 1 || codec == 2 || codec == 7 || codec == 8 || codec == 9 || codec == 10; }

// Box walker over bytes in memory: each call gives the next box inside [p, p + n).
struct Box {
    const uint8_t* payload;
    size_t length;
    char type[5];
};
bool next_box(const uint8_t*& p, size_t& n, Box& box)
{
    if (n < 8)
        return false;
    uint64_t size = be32(p);
    size_t head = 8;
    if (size == 1) {
        if (n < 16)
            return false;
        size = be64(p + 8);
        head = 16;
    } else if (size == 0) {
        size = n;
    }
    if (size < head || size > n)
        return false;
    std::memcpy(box.type, p + 4, 4);
    box.type[4] = 0;
    box.payload = p + head;
    box.length = static_cast<size_t>(size - head);
    p += size;
    n -= static_cast<size_t>(size);
    return true;
}

}  // namespace

mp4_demuxer::mp4_demuxer(const char* path)
{
    if (path != nullptr)
        open(path);
}

mp4_demuxer::~mp4_demuxer() { close(); }

int mp4_demuxer::close()
{
    m_file.close();
    m_open = false;
    m_tracks.clear();
    m_video = m_audio = nullptr;
    m_free.clear();
    m_haveFree = m_haveMdat = false;
    m_mdat = m_pos = m_pendingSeek = 0;
    m_filePos = UINT64_MAX;
    m_markDone = true;
    m_keys.clear();
    return 0;
}

bool mp4_demuxer::read_at(uint64_t offset, void* buffer, size_t n)
{
    if (offset > m_size || n > m_size - offset)
        return false;
    if (n == 0)
        return true;
    if (offset != m_filePos && m_file.fseek(static_cast<int64_t>(offset), SEEK_SET) != 0) {
        m_filePos = UINT64_MAX;
        return false;
    }
    if (m_file.read(static_cast<char*>(buffer), static_cast<int>(n)) != 1) {
        m_filePos = UINT64_MAX;
        return false;
    }
    m_filePos = offset + n;
    return true;
}

int mp4_demuxer::open(const char* path)
{
    close();
    const int rc = m_file.open(path, true);
    if (rc != 0)
        return rc;
    const int64_t size = m_file.size();
    m_filePos = UINT64_MAX;
    if (size < 0) {
        close();
        return -1;
    }
    m_size = static_cast<uint64_t>(size);
    uint8_t first[64] = {};
    const size_t firstLen = static_cast<size_t>(std::min<uint64_t>(64, m_size));
    if (read_at(0, first, firstLen) && std::search(first, first + firstLen, "IMKH", "IMKH" + 4) != first + firstLen) {
        close();
        return -5;
    }
    // Top-level boxes: "moov" and the frame-table "free" are read into memory, "moof" marks a
    // fragmented file (read through FFmpeg instead).
    uint64_t at = 0;
    std::vector<uint8_t> moov;
    bool haveMoov = false;
    while (at + 8 <= m_size) {
        uint8_t h[16];
        if (!read_at(at, h, 8))
            break;
        uint64_t boxSize = be32(h);
        uint64_t head = 8;
        if (boxSize == 1) {
            if (!read_at(at + 8, h + 8, 8)) {
                close();
                return -1;
            }
            boxSize = be64(h + 8);
            head = 16;
        } else if (boxSize == 0) {
            boxSize = m_size - at;
        }
        if (boxSize < head || boxSize > m_size - at) {
            close();
            return -1;
        }
        const uint64_t payload = at + head, length = boxSize - head;
        if (std::memcmp(h + 4, "moof", 4) == 0) {
            close();
            return -2;
        }
        if (std::memcmp(h + 4, "moov", 4) == 0 && !haveMoov && length <= kMaxBoxInMemory) {
            moov.resize(length);
            if (!read_at(payload, moov.data(), length)) {
                close();
                return -1;
            }
            haveMoov = true;
        } else if (std::memcmp(h + 4, "free", 4) == 0 && !m_haveFree && length > 0 && length <= kMaxBoxInMemory) {
            m_free.resize(length);
            if (!read_at(payload, m_free.data(), length)) {
                close();
                return -1;
            }
            m_haveFree = true;
        } else if (std::memcmp(h + 4, "mdat", 4) == 0 && !m_haveMdat) {
            m_mdat = payload;
            m_haveMdat = true;
        }
        at += boxSize;
    }
    if (!haveMoov || !parse_boxes(moov.data(), moov.size(), nullptr, 0)) {
        close();
        return -1;
    }
    for (Track& t : m_tracks) {
        if (t.kind == 0)
            m_video = &t;
        else if (t.kind == 1)
            m_audio = &t;
    }
    if (m_video == nullptr) {
        close();
        return -1;
    }
    if (!m_haveFree) {
        close();
        return -2;
    }
    // The frame tables: n entries of a 24-byte head and 48-byte records.
    if (m_free.size() < 80 || be32(m_free.data()) == 0) {
        close();
        return -1;
    }
    const uint32_t entries = be32(m_free.data());
    size_t off = 8;
    for (uint32_t e = 0; e < entries; ++e) {
        if (m_free.size() - off < 24)
            break;
        const uint32_t id = be32(m_free.data() + off);
        const uint32_t bytes = be32(m_free.data() + off + 8);
        off += 24;
        if (bytes > m_free.size() - off)
            break;
        for (Track& t : m_tracks)
            if (t.id == id && t.table.empty())
                t.table.assign(m_free.begin() + off, m_free.begin() + off + bytes);
        off += bytes;
    }
    m_free.clear();
    m_free.shrink_to_fit();
    if (!m_haveMdat || m_video->records() < m_video->samples.size()) {
        close();
        return -1;
    }
    if (m_audio != nullptr && m_audio->records() < m_audio->samples.size())
        m_audio = nullptr;  // an audio track without its frame heads is not read
    for (Track* t : {m_video, m_audio})
        if (t != nullptr)
            for (size_t i = 0; i < t->samples.size(); ++i)
                t->by_offset.emplace(t->samples[i].offset, i);
    uint64_t lastI = 0;
    for (size_t i = 0; i < m_video->samples.size(); ++i) {
        const uint8_t* r = m_video->record(i);
        const uint64_t time = wznet::load_le64(r + 16);
        if (r[4] == 'I') {
            lastI = m_video->samples[i].offset;
            m_keys.push_back({time, lastI, lastI, false});
        } else if (r[4] == 'V') {
            m_keys.push_back({time, m_video->samples[i].offset, lastI, false});
        }
    }
    m_pos = m_mdat;
    m_open = true;
    return 0;
}

bool mp4_demuxer::parse_boxes(const uint8_t* p, size_t n, Track* track, int depth)
{
    if (depth > 8)
        return false;
    Box box;
    while (next_box(p, n, box)) {
        const std::string type = box.type;
        if (type == "trak") {
            if (!parse_track(box.payload, box.length))
                return false;
        } else if (type == "mdia" || type == "minf") {
            if (!parse_boxes(box.payload, box.length, track, depth + 1))
                return false;
        }
    }
    return true;
}

bool mp4_demuxer::parse_track(const uint8_t* p, size_t n)
{
    Track t;
    const uint8_t *stsc = nullptr, *stsz = nullptr, *stco = nullptr;
    size_t stscLen = 0, stszLen = 0, stcoLen = 0;
    bool co64 = false;
    // tkhd, then mdia/hdlr and mdia/minf/stbl/...
    struct Level {
        const uint8_t* p;
        size_t n;
    };
    std::vector<Level> stack = {{p, n}};
    while (!stack.empty()) {
        Level l = stack.back();
        stack.pop_back();
        Box box;
        const uint8_t* q = l.p;
        size_t left = l.n;
        while (next_box(q, left, box)) {
            const std::string type = box.type;
            if (type == "mdia" || type == "minf" || type == "stbl") {
                if (stack.size() > 8)
                    return false;
                stack.push_back({box.payload, box.length});
            } else if (type == "tkhd" && box.length >= 24) {
                t.id = be32(box.payload + (box.payload[0] == 1 ? 20 : 12));
            } else if (type == "hdlr" && box.length >= 12) {
                if (std::memcmp(box.payload + 8, "vide", 4) == 0)
                    t.kind = 0;
                else if (std::memcmp(box.payload + 8, "soun", 4) == 0)
                    t.kind = 1;
            } else if (type == "stsc") {
                stsc = box.payload, stscLen = box.length;
            } else if (type == "stsz") {
                stsz = box.payload, stszLen = box.length;
            } else if (type == "stco" || type == "co64") {
                stco = box.payload, stcoLen = box.length, co64 = type == "co64";
            }
        }
    }
    if (t.kind < 0 || stsc == nullptr || stsz == nullptr || stco == nullptr)
        return true;  // a track that cannot be indexed is left out
    if (!build_index(t, stsc, stscLen, stsz, stszLen, stco, stcoLen, co64))
        return false;
    m_tracks.push_back(std::move(t));
    return true;
}

bool mp4_demuxer::build_index(Track& t, const uint8_t* stsc, size_t stscLen, const uint8_t* stsz, size_t stszLen,
                              const uint8_t* stco, size_t stcoLen, bool co64)
{
    if (stszLen < 12 || stscLen < 8 || stcoLen < 8)
        return false;
    const uint32_t constant = be32(stsz + 4);
    const uint64_t count = be32(stsz + 8);
    if (constant == 0 && count > (stszLen - 12) / 4)
        return false;
    if (count > m_size)
        return false;
    const uint64_t stscCount = std::min<uint64_t>(be32(stsc + 4), (stscLen - 8) / 12);
    const uint64_t chunks = std::min<uint64_t>(be32(stco + 4), (stcoLen - 8) / (co64 ? 8 : 4));
    if (stscCount == 0)
        return false;
    t.samples.reserve(static_cast<size_t>(count));
    uint64_t entry = 0;
    for (uint64_t c = 0; c < chunks && t.samples.size() < count; ++c) {
        while (entry + 1 < stscCount && be32(stsc + 8 + 12 * (entry + 1)) == c + 1)
            ++entry;
        const uint32_t perChunk = be32(stsc + 8 + 12 * entry + 4);
        uint64_t off = co64 ? be64(stco + 8 + 8 * c) : be32(stco + 8 + 4 * c);
        for (uint32_t k = 0; k < perChunk && t.samples.size() < count; ++k) {
            const size_t i = t.samples.size();
            const uint32_t size = constant != 0 ? constant : be32(stsz + 12 + 4 * i);
            if (off > m_size || size > m_size - off)
                return false;
            t.samples.push_back({off, size});
            off += size;
        }
    }
    return true;
}

int mp4_demuxer::deliver(Track& t, size_t i, uint8_t* out, int& size, size_t capacity)
{
    if (i >= t.samples.size() || i >= t.records())
        return -1;
    const Sample& s = t.samples[i];
    const uint8_t* r = t.record(i);
    const size_t kHead = wznet::kJtFrameHeadSize;
    if (&t == m_video) {
        if (kHead + s.size > capacity)
            return -1;
        std::memcpy(out, r, kHead);
        if (!m_markDone) {
            out[7] |= wznet::kJtFrameDecodeOnly;
            m_markDone = true;
        }
        uint8_t* payload = out + kHead;
        if (!read_at(s.offset, payload, s.size))
            return -1;
        if (is_nal_codec(out[5])) {
            // Length prefixes back to start codes; a prefix that runs past the sample ends it.
            size_t p = 0;
            while (p + 4 <= s.size) {
                const uint32_t len = be32(payload + p);
                if (len > s.size - p - 4)
                    return -1;
                payload[p] = payload[p + 1] = payload[p + 2] = 0;
                payload[p + 3] = 1;
                p += 4 + len;
            }
        }
        wznet::store_le32(out + 12, s.size);
        size = static_cast<int>(kHead + s.size);
    } else {
        size_t h = kHead;
        if (r[5] == 10)
            h = kHead + 7;
        else if (r[40] == 0 && r[41] == 1 && static_cast<int16_t>(wznet::load_le16(r + 42)) == static_cast<int16_t>(s.size / 2))
            h = kHead + 4;
        if (h + s.size > capacity)
            return -1;
        std::memcpy(out, r, h);
        if (!read_at(s.offset, out + h, s.size))
            return -1;
        size = static_cast<int>(h + s.size);
    }
    t.cursor = i + 1;
    m_pos = s.offset + s.size;
    return 0;
}

int mp4_demuxer::ReadFrame(void* frame, int& size, size_t capacity)
{
    if (!m_open || frame == nullptr)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(frame);
    for (Track* t : {m_video, m_audio}) {
        if (t == nullptr)
            continue;
        size_t i = t->cursor;
        if (i >= t->samples.size() || t->samples[i].offset != m_pos) {
            const auto it = t->by_offset.find(m_pos);
            if (it == t->by_offset.end())
                continue;
            i = it->second;
        }
        const int rc = deliver(*t, i, out, size, capacity);
        // After a seek to a V frame its I frame comes first, then reading goes on at the V frame.
        if (rc == 0 && t == m_video && m_pendingSeek != 0) {
            m_pos = m_pendingSeek;
            m_pendingSeek = 0;
        }
        return rc;
    }
    // Samples need not lie back to back: continue with the next one in the file.
    uint64_t next = UINT64_MAX;
    for (Track* t : {m_video, m_audio})
        if (t != nullptr)
            for (size_t i = t->cursor; i < t->samples.size(); ++i)
                if (t->samples[i].offset >= m_pos) {
                    next = std::min(next, t->samples[i].offset);
                    break;
                }
    if (next == UINT64_MAX)
        return -1;
    m_pos = next;
    return ReadFrame(frame, size, capacity);
}

int mp4_demuxer::SeekByTime(uint64_t time)
{
    if (!m_open)
        return -1;
    for (const KeyEntry& k : m_keys) {
        if (k.time < time || k.excluded)
            continue;
        m_pos = k.start_offset;
        if (k.start_offset != k.key_offset) {
            m_pendingSeek = k.key_offset;
            m_markDone = false;
        } else {
            m_pendingSeek = 0;
        }
        return 0;
    }
    return -1;
}

int mp4_demuxer::SeekByKeyFrameIndex(int index)
{
    if (!m_open || index < 0 || static_cast<size_t>(index) >= m_keys.size())
        return -1;
    return SeekByTime(m_keys[index].time);
}

int mp4_demuxer::GetKeyFrameCount() const { return static_cast<int>(m_keys.size()); }

int mp4_demuxer::GetTimeRange(uint64_t& start, uint64_t& end)
{
    if (!m_open || m_video == nullptr || m_video->records() == 0)
        return -1;
    start = wznet::load_le64(m_video->record(0) + 16);
    if (m_video->samples.size() > 1 && m_video->record(1)[4] == 'V') {
        start = wznet::load_le64(m_video->record(1) + 16);
        m_markDone = false;
        if (!m_keys.empty())
            m_keys.front().excluded = true;
    }
    end = wznet::load_le64(m_video->record(m_video->records() - 1) + 16);
    return 0;
}
