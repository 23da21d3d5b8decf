#include "avilib.h"

#include "jt_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

using wznet::load_le16;
using wznet::load_le32;
using wznet::load_le64;
using wznet::store_le16;
using wznet::store_le32;
using wznet::store_le64;

long AVI_errno = 0;

namespace {

constexpr uint64_t kHeaderBytes = 2048;
constexpr uint64_t kMaxFileBytes = 2000000000;
constexpr size_t kVideoExtra = 40;
constexpr size_t kAudioExtra = 48;
constexpr uint64_t kMaxHdrl = 1 << 20;

bool eq4(const void* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

bool full_pwrite(int fd, const void* p, size_t n, uint64_t off)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t w = pwrite(fd, b, n, static_cast<off_t>(off));
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return false;
        }
        b += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

bool full_pread(int fd, void* p, size_t n, uint64_t off)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = pread(fd, b, n, static_cast<off_t>(off));
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        b += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// Reads n bytes at off only when they lie inside the file.
bool read_at(avi_t* avi, void* p, uint64_t n, uint64_t off)
{
    if (off > avi->pos || n > avi->pos - off)
        return false;
    return full_pread(avi->fd, p, static_cast<size_t>(n), off);
}

constexpr size_t kWindowBytes = 1 << 20;

void read_ref_frame_info(avi_t* avi, bool deferKeyFrames);

// The n bytes at off from the reader's window, refilled from off with one read when they are not
// all in it; null when they do not fit a window or lie outside the file.
const uint8_t* window_at(avi_t* avi, uint64_t off, uint64_t n)
{
    if (n > kWindowBytes || off > avi->pos || n > avi->pos - off)
        return nullptr;
    if (off >= avi->window_off && off + n <= avi->window_off + avi->window_len)
        return avi->window.data() + (off - avi->window_off);
    if (avi->window.size() != kWindowBytes)
        avi->window.resize(kWindowBytes);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, avi->pos - off));
    avi->window_len = 0;
    if (!full_pread(avi->fd, avi->window.data(), len, off))
        return nullptr;
    avi->window_off = off;
    avi->window_len = len;
    return avi->window.data();
}

// Sequential reads: through the window when the bytes fit one, else straight from the file.
bool read_seq(avi_t* avi, void* p, uint64_t n, uint64_t off)
{
    if (n <= kWindowBytes) {
        const uint8_t* w = window_at(avi, off, n);
        if (w == nullptr)
            return false;
        std::memcpy(p, w, static_cast<size_t>(n));
        return true;
    }
    return read_at(avi, p, n, off);
}

void put4(uint8_t*& p, const char* s)
{
    std::memcpy(p, s, 4);
    p += 4;
}
void put32(uint8_t*& p, uint32_t v)
{
    store_le32(p, v);
    p += 4;
}
void put16(uint8_t*& p, uint16_t v)
{
    store_le16(p, v);
    p += 2;
}

uint32_t usec_per_frame(double fps) { return fps < 0.001 ? 0 : static_cast<uint32_t>(std::lround(1000000.0 / fps)); }

// The 2048-byte header as the writer fills it.
bool write_header(avi_t* avi, bool indexed)
{
    uint8_t h[kHeaderBytes] = {};
    const bool audio = avi->audio_chunks > 0 || avi->a_fmt != 0 || avi->a_chans != 0;
    const uint32_t listEnd = audio ? 320 : 212;
    const uint32_t us = usec_per_frame(avi->fps);
    uint8_t* p = h;
    put4(p, "RIFF");
    put32(p, static_cast<uint32_t>(avi->pos - 8));
    put4(p, "AVI ");
    put4(p, "LIST");
    put32(p, listEnd - 20);
    put4(p, "hdrl");
    put4(p, "avih");
    put32(p, 56);
    put32(p, us);
    put32(p, 10000000);
    put32(p, 0);
    put32(p, indexed ? 0x00010030 : 0x00010020);
    put32(p, static_cast<uint32_t>(avi->video_frames));
    put32(p, 0);
    put32(p, audio ? 2 : 1);
    put32(p, 0);
    put32(p, static_cast<uint32_t>(avi->width));
    put32(p, static_cast<uint32_t>(avi->height));
    p += 16;
    put4(p, "LIST");
    put32(p, 116);
    put4(p, "strl");
    put4(p, "strh");
    put32(p, 56);
    put4(p, "vids");
    put4(p, avi->compressor);
    put32(p, 1);
    put32(p, 0);
    put32(p, 0);
    put32(p, us);
    put32(p, 1000000);
    put32(p, 0);
    put32(p, static_cast<uint32_t>(avi->video_frames));
    put32(p, 0);
    put32(p, 0xFFFFFFFF);
    put32(p, 0);
    p += 8;
    put4(p, "strf");
    put32(p, 40);
    put32(p, 40);
    put32(p, static_cast<uint32_t>(avi->width));
    put32(p, static_cast<uint32_t>(avi->height));
    put16(p, 1);
    put16(p, static_cast<uint16_t>(avi->bits_per_pixel));
    put4(p, avi->compressor);
    put32(p, static_cast<uint32_t>(avi->width * avi->height * 4));
    p += 16;
    if (audio) {
        const uint32_t align = static_cast<uint32_t>(avi->a_align);
        put4(p, "LIST");
        put32(p, 100);
        put4(p, "strl");
        put4(p, "strh");
        put32(p, 64);
        put4(p, "auds");
        put32(p, 0);
        put32(p, 0);
        put32(p, 0);
        put32(p, 0);
        put32(p, align);
        put32(p, static_cast<uint32_t>(avi->a_bitrate / 8));
        put32(p, 0);
        put32(p, align != 0 ? static_cast<uint32_t>(avi->audio_bytes / align) : 0);
        put32(p, 0);
        put32(p, 0xFFFFFFFF);
        put32(p, align);
        p += 16;
        put4(p, "strf");
        put32(p, 16);
        put16(p, static_cast<uint16_t>(avi->a_fmt));
        put16(p, static_cast<uint16_t>(avi->a_chans));
        put32(p, static_cast<uint32_t>(avi->a_rate));
        put32(p, static_cast<uint32_t>(avi->a_bitrate / 8));
        put16(p, static_cast<uint16_t>(align));
        put16(p, static_cast<uint16_t>(avi->a_bits));
    }
    p = h + listEnd;
    put4(p, "JUNK");
    put32(p, 2028 - listEnd);
    put32(p, 0);
    put32(p, static_cast<uint32_t>(avi->last_time - avi->first_time));
    p = h + 2036;
    put4(p, "LIST");
    put32(p, static_cast<uint32_t>(avi->pos - 2044));
    put4(p, "movi");
    return full_pwrite(avi->fd, h, sizeof h, 0);
}

int add_index_entry(avi_t* avi, const char* tag, uint32_t flags, uint64_t pos, uint32_t len)
{
    if (avi->idx.size() == avi->idx.capacity())
        avi->idx.reserve(avi->idx.size() + 4096);
    avi_idx1_entry e;
    std::memcpy(e.id, tag, 4);
    e.flags = flags;
    e.offset = static_cast<uint32_t>(pos);
    e.size = len;
    avi->idx.push_back(e);
    return 0;
}

// One movie chunk: header, data, the extra bytes behind it, a pad byte when the total is odd.
int write_chunk(avi_t* avi, const char* tag, const void* data, uint32_t len, const void* extra, size_t extraLen,
                uint32_t flags)
{
    if (len + extraLen + 16 * avi->idx.size() + avi->pos + 32 >= kMaxFileBytes + 1) {
        AVI_errno = AVI_ERR_SIZELIM;
        return -1;
    }
    uint8_t head[8];
    std::memcpy(head, tag, 4);
    store_le32(head + 4, len);
    static const uint8_t zero[kAudioExtra] = {};
    const bool pad = ((len + extraLen) & 1) != 0;
    iovec iov[4] = {{head, 8}, {const_cast<void*>(data), len}, {const_cast<void*>(extra != nullptr ? extra : zero), extraLen},
                    {const_cast<uint8_t*>(zero), pad ? 1u : 0u}};
    const size_t total = 8 + len + extraLen + (pad ? 1 : 0);
    ssize_t w;
    do {
        w = pwritev(avi->fd, iov, 4, static_cast<off_t>(avi->pos));
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(total)) {
        // Finish a short write the slow way before calling it failed.
        if (w < 0 || !full_pwrite(avi->fd, head, 8, avi->pos) || !full_pwrite(avi->fd, data, len, avi->pos + 8) ||
            !full_pwrite(avi->fd, extra != nullptr ? extra : zero, extraLen, avi->pos + 8 + len) ||
            (pad && !full_pwrite(avi->fd, zero, 1, avi->pos + 8 + len + extraLen))) {
            AVI_errno = AVI_ERR_WRITE;
            avi->failed = true;
            return -1;
        }
    }
    add_index_entry(avi, tag, flags, avi->pos, len);
    avi->pos += total;
    return 0;
}

void note_time(avi_t* avi, const void* head, int headLen, bool video)
{
    if (head == nullptr || headLen < 24)
        return;
    const uint64_t t = load_le64(static_cast<const uint8_t*>(head) + 16);
    if (video) {
        if (avi->times.size() == avi->times.capacity())
            avi->times.reserve(avi->times.size() + 4096);
        avi->times.push_back(t);
    }
    const double secs = static_cast<double>(t / 1000000);
    if (!avi->first_time_set) {
        avi->first_time = secs;
        avi->first_time_set = true;
    }
    avi->last_time = secs;
}

bool is_video_tag(const avi_t* avi, const uint8_t* id)
{
    return id[0] == static_cast<uint8_t>(avi->video_tag[0]) && id[1] == static_cast<uint8_t>(avi->video_tag[1]) &&
           (std::tolower(id[2]) == 'd') && (std::tolower(id[3]) == 'b' || std::tolower(id[3]) == 'c');
}

bool is_audio_tag(const avi_t* avi, const uint8_t* id)
{
    return avi->has_audio && id[0] == static_cast<uint8_t>(avi->audio_tag[0]) &&
           id[1] == static_cast<uint8_t>(avi->audio_tag[1]) && std::tolower(id[2]) == 'w' && std::tolower(id[3]) == 'b';
}

// Where the chunk after the one whose data is [data, data + size) starts: the system's chunks
// carry a frame head behind their data.
uint64_t next_chunk(avi_t* avi, uint64_t data, uint32_t size, bool audio)
{
    uint8_t m[4];
    const uint64_t end = data + size;
    if (read_at(avi, m, 4, end) && eq4(m, "WZFm")) {
        const uint64_t extra = audio ? kAudioExtra : kVideoExtra;
        return end + extra + ((size + extra) & 1);
    }
    return end + (size & 1);
}

bool parse_hdrl(avi_t* avi, const std::vector<uint8_t>& h)
{
    int stream = -1;
    int videoStream = -1, audioStream = -1;
    char lastType[4] = {};
    size_t i = 0;
    bool sawVideo = false;
    while (i + 8 <= h.size()) {
        const uint8_t* c = h.data() + i;
        const uint32_t size = load_le32(c + 4);
        if (eq4(c, "LIST")) {
            i += 12;  // enter the list
            continue;
        }
        if (size > h.size() - i - 8)
            break;
        const uint8_t* d = c + 8;
        if (eq4(c, "strh") && size >= 56) {
            ++stream;
            std::memcpy(lastType, d, 4);
            if (eq4(d, "vids") && videoStream < 0) {
                videoStream = stream;
                std::memcpy(avi->compressor, d + 4, 4);
                const uint32_t scale = load_le32(d + 20), rate = load_le32(d + 24);
                avi->fps = scale != 0 ? static_cast<double>(rate) / scale : 0;
                avi->video_frames = load_le32(d + 32);
                sawVideo = true;
            } else if (eq4(d, "auds") && audioStream < 0) {
                audioStream = stream;
            }
        } else if (eq4(c, "strf")) {
            if (eq4(lastType, "vids") && stream == videoStream && size >= 12) {
                avi->width = static_cast<int>(load_le32(d + 4));
                avi->height = static_cast<int>(load_le32(d + 8));
            } else if (eq4(lastType, "auds") && stream == audioStream && size >= 16) {
                avi->a_fmt = load_le16(d);
                avi->a_chans = load_le16(d + 2);
                avi->a_rate = load_le32(d + 4);
                avi->a_bitrate = static_cast<long>(load_le32(d + 8)) * 8;
                avi->a_align = load_le16(d + 12);
                avi->a_bits = load_le16(d + 14);
            }
        }
        i += 8 + size + (size & 1);
    }
    if (!sawVideo || videoStream > 99)
        return false;
    std::snprintf(avi->video_tag, 4, "%02d", videoStream);
    avi->video_tag[2] = 'd';
    avi->video_tag[3] = 'b';
    const int a = audioStream >= 0 && audioStream <= 99 ? audioStream : 99;
    avi->has_audio = audioStream >= 0;
    char tag[4];
    std::snprintf(tag, sizeof tag, "%02d", a);
    avi->audio_tag[0] = tag[0];
    avi->audio_tag[1] = tag[1];
    return true;
}

void scan_movi(avi_t* avi)
{
    avi->video_index.clear();
    avi->audio_index.clear();
    uint64_t p = avi->movi_start;
    uint64_t audioTotal = 0;
    while (p + 8 <= avi->movi_end) {
        uint8_t c[8];
        if (!read_at(avi, c, 8, p))
            break;
        const uint32_t size = load_le32(c + 4);
        if (eq4(c, "LIST")) {
            p += 12;
            continue;
        }
        const uint64_t data = p + 8;
        if (size > avi->pos - data)
            break;
        if (is_video_tag(avi, c)) {
            avi_video_entry e;
            e.offset = data;
            e.size = size;
            e.seekable = std::tolower(c[3]) == 'b';
            avi->video_index.push_back(e);
            p = next_chunk(avi, data, size, false);
        } else if (is_audio_tag(avi, c)) {
            avi->audio_index.push_back({data, size, audioTotal});
            audioTotal += size;
            p = next_chunk(avi, data, size, true);
        } else {
            p = data + size + (size & 1);
        }
    }
}

bool index_from_idx1(avi_t* avi, const std::vector<uint8_t>& idx1)
{
    const size_t n = idx1.size() / 16;
    // Offsets are absolute in the system's files and relative to "movi" in others.
    int64_t base = -1;
    for (size_t i = 0; i < n && base < 0; ++i) {
        const uint8_t* e = idx1.data() + 16 * i;
        if (!is_video_tag(avi, e))
            continue;
        const uint64_t off = load_le32(e + 8);
        const uint32_t size = load_le32(e + 12);
        uint8_t c[8];
        for (uint64_t b : {uint64_t(0), avi->movi_start - 4}) {
            if (read_at(avi, c, 8, off + b) && std::memcmp(c, e, 4) == 0 && load_le32(c + 4) == size) {
                base = static_cast<int64_t>(b);
                break;
            }
        }
        if (base < 0)
            return false;
    }
    if (base < 0)
        return false;
    avi->video_index.clear();
    avi->audio_index.clear();
    uint64_t audioTotal = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = idx1.data() + 16 * i;
        const uint64_t data = load_le32(e + 8) + static_cast<uint64_t>(base) + 8;
        const uint32_t size = load_le32(e + 12);
        if (data > avi->pos || size > avi->pos - data)
            continue;
        if (is_video_tag(avi, e)) {
            avi_video_entry v;
            v.offset = data;
            v.size = size;
            v.seekable = std::tolower(e[3]) == 'b';
            avi->video_index.push_back(v);
        } else if (is_audio_tag(avi, e)) {
            avi->audio_index.push_back({data, size, audioTotal});
            audioTotal += size;
        }
    }
    return true;
}

// The writer leaves "idx1" and the time table inside the movie list at the end of the file, where
// the walk over the top-level chunks does not meet them. Found from the end (the time table holds
// one entry per video frame the header counts, and idx1 ends where it starts), they spare a scan
// over every chunk of the movie.
bool find_tail_index(avi_t* avi, std::vector<uint8_t>& idx1)
{
    const uint64_t timesBytes = 8 * static_cast<uint64_t>(avi->video_frames);
    if (avi->video_frames <= 0 || timesBytes + 16 > avi->pos - avi->movi_start)
        return false;
    const uint64_t junk = avi->pos - 8 - timesBytes;
    uint8_t j[8];
    if (!read_at(avi, j, 8, junk) || !eq4(j, "JUNK") || load_le32(j + 4) != timesBytes)
        return false;
    // Walk back over 16-byte entries, a block at a time, to the "idx1" header whose size reaches the table.
    constexpr uint64_t kBlock = 1 << 20;
    std::vector<uint8_t> block;
    uint64_t blockOff = junk;
    for (uint64_t entries = 1; junk - avi->movi_start >= 8 + 16 * entries; ++entries) {
        const uint64_t at = junk - 8 - 16 * entries;
        if (at < blockOff) {
            const uint64_t lo = at + 8 > kBlock + avi->movi_start ? at + 8 - kBlock : avi->movi_start;
            block.resize(static_cast<size_t>(at + 8 - lo));
            if (!read_at(avi, block.data(), block.size(), lo))
                return false;
            blockOff = lo;
        }
        const uint8_t* h = block.data() + (at - blockOff);
        if (eq4(h, "idx1") && load_le32(h + 4) == 16 * entries) {
            idx1.resize(static_cast<size_t>(16 * entries));
            std::vector<uint8_t> t(static_cast<size_t>(timesBytes));
            if (!read_at(avi, idx1.data(), idx1.size(), at + 8) || !read_at(avi, t.data(), t.size(), junk + 8))
                return false;
            avi->times.resize(t.size() / 8);
            for (size_t i = 0; i < avi->times.size(); ++i)
                avi->times[i] = load_le64(t.data() + 8 * i);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- writer

avi_t* AVI_open_output_file(const char* path)
{
    avi_t* avi = new (std::nothrow) avi_t;
    if (avi == nullptr) {
        AVI_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    avi->fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (avi->fd < 0) {
        AVI_errno = AVI_ERR_OPEN;
        delete avi;
        return nullptr;
    }
    avi->mode = 0;
    avi->pos = kHeaderBytes;
    if (!write_header(avi, false)) {
        AVI_errno = AVI_ERR_WRITE;
        close(avi->fd);
        delete avi;
        return nullptr;
    }
    return avi;
}

void AVI_set_video(avi_t* avi, int width, int height, double fps, const char* compressor, int bpp)
{
    if (avi == nullptr || avi->mode != 0)
        return;
    avi->width = width;
    avi->height = height;
    avi->fps = fps;
    std::memset(avi->compressor, 0, sizeof avi->compressor);
    std::strncpy(avi->compressor, compressor, 4);
    avi->bits_per_pixel = bpp;
}

void AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int align, long bitrate, int format)
{
    if (avi == nullptr || avi->mode != 0)
        return;
    avi->a_chans = channels;
    avi->a_rate = rate;
    avi->a_bits = bits;
    avi->a_align = align;
    avi->a_bitrate = bitrate;
    avi->a_fmt = format;
}

int AVI_write_frame(avi_t* avi, const void* data, long len, int keyframe, const void* head, int headLen)
{
    if (avi == nullptr || avi->mode != 0) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    if (len < 0 || len > 0x7FFFFFFF)
        return -1;
    if (avi->video_frames < 2 && !write_header(avi, false)) {
        AVI_errno = AVI_ERR_WRITE;
        return -1;
    }
    if (write_chunk(avi, keyframe ? "00db" : "00dc", data, static_cast<uint32_t>(len), head,
                    head != nullptr ? static_cast<size_t>(headLen) : 0, keyframe ? 0x10 : 0) != 0)
        return -1;
    avi->last_pos = avi->idx.back().offset;
    avi->last_len = static_cast<uint32_t>(len);
    ++avi->video_frames;
    note_time(avi, head, headLen, true);
    return 0;
}

int AVI_write_audio(avi_t* avi, const void* data, long len, const void* head, int headLen)
{
    if (avi == nullptr || avi->mode != 0) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    if (len < 0 || len > 0x7FFFFFFF)
        return -1;
    if (avi->audio_chunks == 0 && !write_header(avi, false)) {
        AVI_errno = AVI_ERR_WRITE;
        return -1;
    }
    if (write_chunk(avi, "01wb", data, static_cast<uint32_t>(len), head,
                    head != nullptr ? static_cast<size_t>(headLen) : 0, 0) != 0)
        return -1;
    ++avi->audio_chunks;
    avi->audio_bytes += static_cast<uint64_t>(len);
    note_time(avi, head, headLen, false);
    return 0;
}

int AVI_dup_frame(avi_t* avi)
{
    if (avi == nullptr || avi->mode != 0) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    if (avi->last_pos == 0)
        return 0;
    add_index_entry(avi, "00db", 0x10, avi->last_pos, avi->last_len);
    ++avi->video_frames;
    return 0;
}

long AVI_bytes_remain(avi_t* avi)
{
    if (avi == nullptr || avi->mode != 0)
        return 0;
    return static_cast<long>(kMaxFileBytes) - static_cast<long>(avi->pos) - 8 - 16 * static_cast<long>(avi->idx.size());
}

int AVI_close(avi_t* avi)
{
    if (avi == nullptr)
        return -1;
    int rc = 0;
    if (avi->mode == 0) {
        std::vector<uint8_t> tail(8 + 16 * avi->idx.size() + 8 + 8 * avi->times.size());
        uint8_t* p = tail.data();
        put4(p, "idx1");
        put32(p, static_cast<uint32_t>(16 * avi->idx.size()));
        for (const auto& e : avi->idx) {
            std::memcpy(p, e.id, 4);
            p += 4;
            put32(p, e.flags);
            put32(p, e.offset);
            put32(p, e.size);
        }
        put4(p, "JUNK");
        put32(p, static_cast<uint32_t>(8 * avi->times.size()));
        for (uint64_t t : avi->times) {
            store_le64(p, t);
            p += 8;
        }
        // After a failed chunk the index is still written for recovery, but the header does not
        // claim it, and the close reports the failure.
        const bool indexed = full_pwrite(avi->fd, tail.data(), tail.size(), avi->pos) && !avi->failed;
        if (avi->failed)
            rc = -1;
        if (indexed || avi->failed)
            avi->pos += tail.size();
        else
            AVI_errno = AVI_ERR_WRITE_INDEX;
        if (!write_header(avi, indexed) || !indexed) {
            if (indexed)
                AVI_errno = AVI_ERR_WRITE;
            rc = -1;
        }
        if (ftruncate(avi->fd, static_cast<off_t>(avi->pos)) != 0 || fsync(avi->fd) != 0) {
            AVI_errno = AVI_ERR_CLOSE;
            rc = -1;
        }
    }
    if (close(avi->fd) != 0 && avi->mode == 0) {
        AVI_errno = AVI_ERR_CLOSE;
        rc = -1;
    }
    delete avi;
    return rc;
}

// ---------------------------------------------------------------- reader

avi_t* AVI_open_input_file(const char* path, int getIndex)
{
    avi_t* avi = new (std::nothrow) avi_t;
    if (avi == nullptr) {
        AVI_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    auto fail = [&](int code) -> avi_t* {
        AVI_errno = code;
        if (avi->fd >= 0)
            close(avi->fd);
        delete avi;
        return nullptr;
    };
    avi->mode = 1;
    avi->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (avi->fd < 0)
        return fail(AVI_ERR_OPEN);
    struct stat st {};
    if (fstat(avi->fd, &st) != 0)
        return fail(AVI_ERR_READ);
    avi->pos = static_cast<uint64_t>(st.st_size);
    uint8_t riff[12];
    if (!read_at(avi, riff, 12, 0))
        return fail(AVI_ERR_READ);
    if (!eq4(riff, "RIFF") || !eq4(riff + 8, "AVI "))
        return fail(AVI_ERR_NO_AVI);

    std::vector<uint8_t> hdrl, idx1;
    bool haveHdrl = false, haveIdx1 = false;
    uint64_t p = 12;
    while (p + 8 <= avi->pos) {
        uint8_t c[12];
        if (!read_at(avi, c, 8, p))
            break;
        const uint64_t size = load_le32(c + 4);
        const uint64_t data = p + 8;
        if (size > avi->pos - data) {
            // A cut file: the movie list may still be read up to the end.
            if (eq4(c, "LIST") && read_at(avi, c + 8, 4, data) && eq4(c + 8, "movi")) {
                avi->movi_start = data + 4;
                avi->movi_end = avi->pos;
            }
            break;
        }
        if (eq4(c, "LIST") && size >= 4 && read_at(avi, c + 8, 4, data)) {
            if (eq4(c + 8, "movi")) {
                avi->movi_start = data + 4;
                avi->movi_end = data + size;
            } else if (eq4(c + 8, "hdrl") && !haveHdrl && size - 4 <= kMaxHdrl) {
                hdrl.resize(size - 4);
                haveHdrl = read_at(avi, hdrl.data(), hdrl.size(), data + 4);
            }
        } else if (eq4(c, "idx1")) {
            idx1.resize(size);
            haveIdx1 = read_at(avi, idx1.data(), idx1.size(), data);
            uint8_t j[8];
            const uint64_t next = data + size + (size & 1);
            if (read_at(avi, j, 8, next) && eq4(j, "JUNK")) {
                const uint64_t jsize = load_le32(j + 4);
                if (jsize <= avi->pos - next - 8) {
                    std::vector<uint8_t> t(jsize);
                    if (read_at(avi, t.data(), t.size(), next + 8)) {
                        avi->times.resize(jsize / 8);
                        for (size_t i = 0; i < avi->times.size(); ++i)
                            avi->times[i] = load_le64(t.data() + 8 * i);
                    }
                }
            }
        }
        p = data + size + (size & 1);
    }
    if (!haveHdrl)
        return fail(AVI_ERR_NO_HDRL);
    if (avi->movi_start == 0)
        return fail(AVI_ERR_NO_MOVI);
    if (!parse_hdrl(avi, hdrl))
        return fail(AVI_ERR_NO_VIDS);
    if (getIndex) {
        if (!haveIdx1)
            haveIdx1 = find_tail_index(avi, idx1);
        if (!haveIdx1 || !index_from_idx1(avi, idx1))
            scan_movi(avi);
        if (avi->video_index.empty())
            return fail(AVI_ERR_NO_VIDS);
        read_ref_frame_info(avi, true);
    }
    avi->read_pos = avi->movi_start;
    avi->video_pos = 0;
    avi->resume_target = 0;
    avi->mark_pending = avi->leading_ref;
    return avi;
}

namespace {

// The V-frame fields of the video index (and the frame times when the file has no fitting time
// table), from the head behind every video chunk.
void scan_key_frames(avi_t* avi, bool timesFromTable)
{
    uint64_t lastKeyOffset = 0;
    int64_t lastKeyPos = -1;
    for (size_t i = 0; i < avi->video_index.size(); ++i) {
        avi_video_entry& e = avi->video_index[i];
        uint8_t h[kVideoExtra];
        const bool haveHead = read_at(avi, h, sizeof h, e.offset + e.size) && eq4(h, "WZFm");
        if (!timesFromTable)
            e.time = haveHead ? load_le64(h + 16) : 0;
        if (!haveHead)
            continue;
        if (h[4] == 'V' && lastKeyPos >= 0) {
            e.seekable = true;
            e.key_offset = lastKeyOffset;
            e.key_pos = lastKeyPos;
        } else if (h[4] == 'I') {
            lastKeyOffset = e.offset;
            lastKeyPos = static_cast<int64_t>(i);
            e.key_offset = e.offset;
            e.key_pos = lastKeyPos;
        }
    }
    avi->key_frames_scanned = true;
}

// Everything but the V-frame fields; those wait for the first seek when the time table gives
// every frame's time, so opening a file reads its index and not a head behind every frame.
void read_ref_frame_info(avi_t* avi, bool deferKeyFrames)
{
    const bool tableFits = avi->times.size() >= avi->video_index.size();
    if (tableFits) {
        for (size_t i = 0; i < avi->video_index.size(); ++i)
            avi->video_index[i].time = avi->times[i];
    }
    avi->key_frames_scanned = false;
    if (!deferKeyFrames || !tableFits)
        scan_key_frames(avi, tableFits);
    // A file that starts with an I frame followed by a V frame: the I frame is only its reference.
    avi->leading_ref = false;
    if (avi->video_index.size() >= 2) {
        uint8_t h[kVideoExtra];
        const avi_video_entry& second = avi->video_index[1];
        if (read_at(avi, h, sizeof h, second.offset + second.size) && eq4(h, "WZFm") && h[4] == 'V') {
            avi->video_index[0].reference = true;
            avi->leading_ref = true;
            avi->mark_pending = true;
        }
    }
    if (avi->times.size() < avi->video_index.size()) {
        avi->times.resize(avi->video_index.size());
        for (size_t i = 0; i < avi->video_index.size(); ++i)
            avi->times[i] = avi->video_index[i].time;
    }
}

}  // namespace

void AVI_read_ref_frame_info(avi_t* avi)
{
    if (avi == nullptr || avi->mode != 1)
        return;
    read_ref_frame_info(avi, false);
}

int AVI_read_data(avi_t* avi, void* buffer, long capacity)
{
    if (avi == nullptr || avi->mode != 1 || buffer == nullptr || capacity <= 0)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t cap = static_cast<uint64_t>(capacity);
    for (;;) {
        uint8_t c[12];
        if (avi->read_pos < avi->movi_start || avi->read_pos + 8 > avi->movi_end || !read_seq(avi, c, 8, avi->read_pos))
            return 0;
        const uint32_t size = load_le32(c + 4);
        const uint64_t data = avi->read_pos + 8;
        if (eq4(c, "LIST")) {
            avi->read_pos += 12;
            continue;
        }
        if (size > avi->pos - data)
            return 0;
        if (is_video_tag(avi, c)) {
            const uint64_t next = data + size + kVideoExtra + ((size + kVideoExtra) & 1);
            if (static_cast<uint64_t>(size) + kVideoExtra > cap) {
                avi->read_pos = next;
                return -1;
            }
            // The system's chunks always carry their head: one that would run past the end of the
            // file is not this layout (a foreign file whose first chunk sits right before idx1).
            if (kVideoExtra > avi->pos - data - size)
                return -8;
            // The whole chunk in one read where it fits the window.
            window_at(avi, avi->read_pos, 8 + size + kVideoExtra);
            uint8_t head[kVideoExtra];
            if (!read_seq(avi, head, sizeof head, data + size))
                return 0;
            if (!eq4(head, "WZFm"))
                return -8;
            if (!read_seq(avi, out + kVideoExtra, size, data))
                return 0;
            uint32_t len = size;
            if (size >= kVideoExtra && eq4(out + kVideoExtra + size - kVideoExtra, "WZFm"))
                len = size - kVideoExtra;  // the head copy behind a frame after a format change
            std::memcpy(out, head, sizeof head);
            if (len < wznet::load_le32(out + 12))
                return -8;
            avi->read_pos = next;
            if (avi->mark_pending) {
                out[7] |= wznet::kJtFrameDecodeOnly;
                avi->mark_pending = false;
            }
            if (avi->resume_target != 0) {
                avi->read_pos = avi->resume_target - 8;
                avi->resume_target = 0;
            }
            return 1;
        }
        if (is_audio_tag(avi, c)) {
            const uint64_t next = data + size + kAudioExtra + ((size + kAudioExtra) & 1);
            if (static_cast<uint64_t>(size) + kAudioExtra > cap) {
                avi->read_pos = next;
                return -2;
            }
            if (kAudioExtra > avi->pos - data - size)
                return -8;
            window_at(avi, avi->read_pos, 8 + size + kAudioExtra);
            uint8_t extra[kAudioExtra];
            if (!read_seq(avi, extra, sizeof extra, data + size))
                return 0;
            if (!eq4(extra, "WZFm"))
                return -8;
            if (!read_seq(avi, out + 44, size, data))
                return 0;
            std::memcpy(out, extra, 44);
            if (static_cast<uint64_t>(size) + 4 < wznet::load_le32(out + 12))
                return -8;
            avi->read_pos = next;
            return 2;
        }
        avi->read_pos = data + size + (size & 1);
    }
}

int AVI_seek_by_time(avi_t* avi, uint64_t time)
{
    if (avi == nullptr || avi->mode != 1 || avi->video_index.empty())
        return -1;
    if (!avi->key_frames_scanned)
        scan_key_frames(avi, true);
    const auto& vi = avi->video_index;
    for (size_t i = vi.size() - 1; i >= 1; --i) {
        const avi_video_entry& e = vi[i];
        if (e.time >= time || !e.seekable || e.reference)
            continue;
        uint8_t h[kVideoExtra];
        const bool isV = read_at(avi, h, sizeof h, e.offset + e.size) && eq4(h, "WZFm") && h[4] == 'V';
        if (isV) {
            avi->video_pos = e.key_pos;
            avi->resume_target = e.offset;
            avi->read_pos = e.key_offset - 8;
            avi->mark_pending = true;
        } else {
            avi->video_pos = static_cast<long>(i);
            avi->resume_target = 0;
            avi->read_pos = e.offset - 8;
        }
        return 0;
    }
    avi->video_pos = 0;
    avi->resume_target = 0;
    avi->mark_pending = avi->leading_ref;
    avi->read_pos = vi[0].offset - 8;
    return 0;
}

int AVI_get_time_range(avi_t* avi, uint64_t& start, uint64_t& end)
{
    start = end = 0;
    if (avi == nullptr || avi->times.empty())
        return 0;
    start = avi->times.size() >= 2 && avi->leading_ref ? avi->times[1] : avi->times[0];
    end = avi->times.back();
    return 0;
}

uint64_t AVI_get_first_frame_time(avi_t* avi) { return avi != nullptr && !avi->times.empty() ? avi->times[0] : 0; }

long AVI_video_frames(avi_t* avi) { return avi ? avi->video_frames : 0; }
int AVI_video_width(avi_t* avi) { return avi ? avi->width : 0; }
int AVI_video_height(avi_t* avi) { return avi ? avi->height : 0; }
double AVI_video_frame_rate(avi_t* avi) { return avi ? avi->fps : 0; }
const char* AVI_video_compressor(avi_t* avi) { return avi ? avi->compressor : ""; }
int AVI_audio_channels(avi_t* avi) { return avi ? avi->a_chans : 0; }
int AVI_audio_bits(avi_t* avi) { return avi ? avi->a_bits : 0; }
int AVI_audio_format(avi_t* avi) { return avi ? avi->a_fmt : 0; }
long AVI_audio_rate(avi_t* avi) { return avi ? avi->a_rate : 0; }
long AVI_audio_bytes(avi_t* avi) { return avi ? static_cast<long>(avi->audio_bytes) : 0; }

static bool need_index(avi_t* avi)
{
    if (avi == nullptr || avi->mode != 1) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return false;
    }
    if (avi->video_index.empty()) {
        AVI_errno = AVI_ERR_NO_IDX;
        return false;
    }
    return true;
}

long AVI_frame_size(avi_t* avi, long frame)
{
    if (!need_index(avi))
        return -1;
    if (frame < 0 || static_cast<size_t>(frame) >= avi->video_index.size())
        return 0;
    return avi->video_index[frame].size;
}

int AVI_seek_start(avi_t* avi)
{
    if (avi == nullptr || avi->mode != 1)
        return -1;
    avi->read_pos = avi->movi_start;
    avi->video_pos = 0;
    avi->audio_posb = 0;
    avi->audio_posc = 0;
    return 0;
}

int AVI_set_video_position(avi_t* avi, long frame, long* size)
{
    if (!need_index(avi))
        return -1;
    if (frame < 0)
        frame = 0;
    avi->video_pos = frame;
    if (size != nullptr)
        *size = static_cast<size_t>(frame) < avi->video_index.size() ? avi->video_index[frame].size : 0;
    return 0;
}

long AVI_read_frame(avi_t* avi, void* buffer, long capacity)
{
    if (!need_index(avi))
        return -1;
    if (avi->video_pos < 0 || static_cast<size_t>(avi->video_pos) >= avi->video_index.size())
        return 0;
    const avi_video_entry& e = avi->video_index[avi->video_pos];
    if (buffer == nullptr || capacity < 0 || e.size > static_cast<uint64_t>(capacity))
        return -1;
    if (!read_at(avi, buffer, e.size, e.offset)) {
        AVI_errno = AVI_ERR_READ;
        return -1;
    }
    ++avi->video_pos;
    return e.size;
}

int AVI_set_audio_position(avi_t* avi, long byte)
{
    if (!need_index(avi))
        return -1;
    if (byte < 0)
        byte = 0;
    const auto& ai = avi->audio_index;
    size_t lo = 0, hi = ai.size();
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (ai[mid].total > static_cast<uint64_t>(byte))
            hi = mid;
        else
            lo = mid;
    }
    avi->audio_posc = static_cast<long>(lo);
    avi->audio_posb = ai.empty() ? 0 : static_cast<uint64_t>(byte) - ai[lo].total;
    return 0;
}

int AVI_set_audio_frame(avi_t* avi, long frame)
{
    if (!need_index(avi))
        return -1;
    avi->audio_posc = frame < 0 ? 0 : frame;
    avi->audio_posb = 0;
    return 0;
}

long AVI_read_audio(avi_t* avi, void* buffer, long bytes)
{
    if (!need_index(avi) || buffer == nullptr || bytes < 0)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    long done = 0;
    while (done < bytes && static_cast<size_t>(avi->audio_posc) < avi->audio_index.size()) {
        const avi_audio_entry& e = avi->audio_index[avi->audio_posc];
        const uint64_t left = e.size > avi->audio_posb ? e.size - avi->audio_posb : 0;
        if (left == 0) {
            ++avi->audio_posc;
            avi->audio_posb = 0;
            continue;
        }
        const uint64_t n = std::min<uint64_t>(left, static_cast<uint64_t>(bytes - done));
        if (!read_at(avi, out + done, n, e.offset + avi->audio_posb)) {
            AVI_errno = AVI_ERR_READ;
            return -1;
        }
        done += static_cast<long>(n);
        avi->audio_posb += n;
    }
    return done;
}

int AVI_repair(const char* path)
{
    avi_t a;
    avi_t* avi = &a;
    avi->fd = open(path, O_RDWR | O_CLOEXEC);
    if (avi->fd < 0) {
        AVI_errno = AVI_ERR_OPEN;
        return -1;
    }
    avi->mode = 2;
    struct stat st {};
    if (fstat(avi->fd, &st) != 0) {
        close(avi->fd);
        return -1;
    }
    avi->pos = static_cast<uint64_t>(st.st_size);
    uint8_t h[kHeaderBytes];
    if (!read_at(avi, h, sizeof h, 0) || !eq4(h, "RIFF")) {
        close(avi->fd);
        AVI_errno = AVI_ERR_NO_AVI;
        return -1;
    }
    if (h[44] & 0x10) {
        close(avi->fd);
        return 0;
    }
    // Header values the writer had set.
    avi->width = static_cast<int>(load_le32(h + 64));
    avi->height = static_cast<int>(load_le32(h + 68));
    const uint32_t us = load_le32(h + 32);
    avi->fps = us != 0 ? 1000000.0 / us : 0;
    std::memcpy(avi->compressor, h + 112, 4);
    avi->bits_per_pixel = load_le16(h + 186);
    if (eq4(h + 224, "strh") && eq4(h + 232, "auds")) {
        avi->a_align = static_cast<int>(load_le32(h + 252));
        avi->a_bitrate = static_cast<long>(load_le32(h + 256)) * 8;
        avi->a_fmt = load_le16(h + 304);
        avi->a_chans = load_le16(h + 306);
        avi->a_rate = load_le32(h + 308);
        avi->a_bits = load_le16(h + 318);
        avi->audio_chunks = 1;
    }
    uint64_t p = kHeaderBytes;
    for (;;) {
        uint8_t c[8];
        if (!read_at(avi, c, 8, p))
            break;
        const bool video = eq4(c, "00db") || eq4(c, "00dc");
        if (!video && !eq4(c, "01wb"))
            break;
        const uint32_t size = load_le32(c + 4);
        const size_t extra = video ? kVideoExtra : kAudioExtra;
        uint8_t head[kAudioExtra];
        if (size > avi->pos - p - 8 || !read_at(avi, head, extra, p + 8 + size))
            break;
        add_index_entry(avi, reinterpret_cast<const char*>(c), eq4(c, "00db") ? 0x10 : 0, p, size);
        if (video) {
            ++avi->video_frames;
            note_time(avi, head, static_cast<int>(extra), true);
        } else {
            avi->audio_bytes += size;
            note_time(avi, head, static_cast<int>(extra), false);
        }
        p += 8 + size + extra + ((size + extra) & 1);
    }
    avi->pos = p;
    avi->mode = 0;
    return AVI_close(new avi_t(std::move(a))) == 0 ? 0 : -1;
}

namespace {
const char* const kErrors[] = {
    "avilib - No Error",
    "avilib - AVI file size limit reached",
    "avilib - Error opening AVI file",
    "avilib - Error reading from AVI file",
    "avilib - Error writing to AVI file",
    "avilib - Error writing index (file may still be useable)",
    "avilib - Error closing AVI file",
    "avilib - Operation (read/write) not permitted",
    "avilib - Out of memory (malloc failed)",
    "avilib - Not an AVI file",
    "avilib - AVI file has no header list (corrupted?)",
    "avilib - AVI file has no MOVI list (corrupted?)",
    "avilib - AVI file has no video data",
    "avilib - operation needs an index",
    "avilib - Unkown Error",
};
}  // namespace

const char* AVI_strerror()
{
    static char buf[256];
    const long code = AVI_errno < 0 || AVI_errno > 14 ? 14 : AVI_errno;
    if (code >= 2 && code <= 6) {
        std::snprintf(buf, sizeof buf, "%s - %s", kErrors[code], std::strerror(errno));
        return buf;
    }
    return kErrors[code];
}

void AVI_print_error(const char* text)
{
    const long code = AVI_errno < 0 || AVI_errno > 14 ? 14 : AVI_errno;
    std::printf("%s: %s\n", text, kErrors[code]);
    if (code >= 2 && code <= 6)
        std::perror("REASON");
}
