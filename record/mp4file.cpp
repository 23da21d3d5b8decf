/*
 * Gives the MP4 code sequential and seekable file access with few system calls. Writes collect in
 * m_buffer and go to the descriptor with writev once they no longer fit; m_writePos counts them as
 * soon as they are accepted. Regular files are read with pread through a window that follows
 * m_readPos, and other inputs fall back to the stdio stream. Write errors gather in m_failed,
 * which stays set until the next open, so good() is meaningful even after close.
 */
#include "mp4file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

mp4file::mp4file(const char* path, bool read) : m_read(read)
{
    if (path != nullptr)
        open(path, read);
}

mp4file::~mp4file() { close(); }

int mp4file::open(const char* path, bool read)
{
    if (path == nullptr)
        return -1;
    m_read = read;
    m_failed = false;
    m_knownSize = -1;
    m_used = 0;
    m_writePos = 0;
    if (!read)
        m_buffer.resize(kBufferSize);  // only writes are buffered
    m_stream = std::fopen(path, read ? "rb" : "wb");
    if (m_stream == nullptr)
        return errno == ENOENT ? -2 : errno == EACCES ? -3 : -1;
    if (read) {
        std::setvbuf(m_stream, nullptr, _IOFBF, 1 << 20);  // many small samples are read in file order
        struct stat st;
        // Only a regular file gets a known size, and with it the window; a pipe or device keeps -1
        // and is read with fread.
        m_knownSize = fstat(fileno(m_stream), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
        m_windowOff = m_readPos = 0;
        m_windowLen = 0;
    }
    return 0;
}

// Returns 0 even when the last bytes were lost; that shows only in good(). A second call, such as
// the destructor's, does nothing.
int mp4file::close()
{
    if (m_stream == nullptr)
        return 0;
    flush();
    if (std::fclose(m_stream) != 0)
        m_failed = true;
    m_stream = nullptr;
    return 0;
}

void mp4file::flush()
{
    if (m_stream == nullptr)
        return;
    write_buffer();
    if (std::fflush(m_stream) != 0)
        m_failed = true;
}

bool mp4file::write_all(iovec* pieces, int count)
{
    const int fd = fileno(m_stream);
    while (count > 0) {
        const ssize_t w = ::writev(fd, pieces, std::min(count, IOV_MAX));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        size_t left = static_cast<size_t>(w);
        // A short write may end inside a piece. With pieces of 10 and 20 bytes and 15 written, the
        // first is passed over and the second restarts 5 bytes in with 15 left. Empty pieces are
        // passed over too, so a result of 0 is a failure only if a piece with bytes remains. The
        // caller's array is modified on the way.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            if (w == 0)
                return false;  // the file takes no more
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

bool mp4file::write_buffer()
{
    if (m_used == 0)
        return true;
    iovec all{m_buffer.data(), m_used};
    // Emptied before the outcome is known: after a failure the bytes are not tried again.
    m_used = 0;
    if (!write_all(&all, 1))
        m_failed = true;
    return !m_failed;
}

// Returns false without writing for more than kMaxPieces pieces, which bounds the array on the
// stack below. True from the copying path means only that the bytes are buffered.
bool mp4file::write_pieces(const iovec* pieces, int count)
{
    if (m_stream == nullptr || m_read || count < 0 || count > kMaxPieces)
        return false;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    if (total == 0)
        return true;
    m_writePos += static_cast<int64_t>(total);
    // The comparison is strict, so the buffer never fills completely: with 288 bytes free, 287 are
    // copied, while 288 go out directly behind the buffered ones.
    if (total < m_buffer.size() - m_used) {
        for (int i = 0; i < count; ++i) {
            std::memcpy(m_buffer.data() + m_used, pieces[i].iov_base, pieces[i].iov_len);
            m_used += pieces[i].iov_len;
        }
        return true;
    }
    iovec all[kMaxPieces + 1];
    // The buffered bytes come first to keep file order; this piece may be empty.
    all[0] = {m_buffer.data(), m_used};
    std::copy(pieces, pieces + count, all + 1);
    m_used = 0;
    if (!write_all(all, count + 1))
        m_failed = true;
    return !m_failed;
}

int mp4file::write(const char* bytes, int n)
{
    if (m_stream == nullptr)
        return -2;
    if (n <= 0)
        return 0;
    const iovec piece{const_cast<char*>(bytes), static_cast<size_t>(n)};
    return write_pieces(&piece, 1) ? n : 0;
}

// Returns 1 only when all n bytes were read, and 0 at the end of the file or on an error. A
// windowed read that fails midway leaves the position behind the bytes already copied.
int mp4file::read(char* buffer, int n)
{
    if (m_stream == nullptr)
        return -2;
    if (n <= 0)
        return 1;
    if (!windowed())
        return std::fread(buffer, static_cast<size_t>(n), 1, m_stream) == 1 ? 1 : 0;
    const int fd = fileno(m_stream);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        const int64_t end = m_windowOff + static_cast<int64_t>(m_windowLen);
        // A request may straddle the window: for 100 bytes with 50 left in it, this copies 50, and
        // the next rounds refill from the new position and copy the rest.
        if (m_readPos >= m_windowOff && m_readPos < end) {
            const size_t k = std::min(left, static_cast<size_t>(end - m_readPos));
            std::memcpy(buffer, m_window.data() + (m_readPos - m_windowOff), k);
            buffer += k;
            left -= k;
            m_readPos += static_cast<int64_t>(k);
            continue;
        }
        // Large reads go straight to the caller; small ones refill the window from here.
        const bool direct = left >= kWindowSize;
        if (!direct && m_window.size() != kWindowSize)
            m_window.resize(kWindowSize);
        // pread takes its own offset, so m_readPos alone is the position. A direct read leaves the
        // window as it was, still matching m_windowOff.
        const ssize_t r = pread(fd, direct ? buffer : m_window.data(), direct ? left : kWindowSize,
                                static_cast<off_t>(m_readPos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        if (direct) {
            buffer += r;
            left -= static_cast<size_t>(r);
            m_readPos += r;
        } else {
            m_windowOff = m_readPos;
            m_windowLen = static_cast<size_t>(r);
        }
    }
    return 1;
}

int64_t mp4file::ftell()
{
    if (m_stream == nullptr)
        return -2;
    if (!m_read)
        return m_writePos;
    if (windowed())
        return m_readPos;
    return static_cast<int64_t>(ftello(m_stream)) + static_cast<int64_t>(m_used);
}

int mp4file::fseek(int64_t offset, int whence)
{
    if (m_stream == nullptr)
        return -2;
    if (windowed()) {
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m_readPos : whence == SEEK_END ? m_knownSize : -1;
        // Refuses a target before byte 0 or beyond INT64_MAX without computing it first. A target
        // past the end is accepted, and the next read there returns 0.
        if (base < 0 || (offset < 0 && offset < -base) || (offset > 0 && offset > INT64_MAX - base))
            return -1;
        m_readPos = base + offset;
        return 0;
    }
    if (!m_read) {
        // Buffered bytes belong at the old position, so they must go out before the descriptor
        // moves.
        write_buffer();
        const off_t at = lseek(fileno(m_stream), static_cast<off_t>(offset), whence);
        if (at < 0)
            return -1;
        m_writePos = static_cast<int64_t>(at);
        return 0;
    }
    return fseeko(m_stream, offset, whence) == 0 ? 0 : -1;
}

// Leaves the position at byte 0, so a caller in the middle of a file has to seek back.
int64_t mp4file::size()
{
    if (m_stream == nullptr)
        return -2;
    fseek(0, SEEK_END);
    const int64_t n = ftell();
    fseek(0, SEEK_SET);
    return n;
}

void mp4file::truncate(int64_t size)
{
    if (m_stream == nullptr || m_read)
        return;
    m_used = 0;
    if (ftruncate(fileno(m_stream), static_cast<off_t>(size)) != 0)
        m_failed = true;
    // ftruncate does not move the descriptor's offset; without this seek, a write after shrinking
    // the file would leave a gap of zeros.
    const off_t at = lseek(fileno(m_stream), static_cast<off_t>(size), SEEK_SET);
    m_writePos = at < 0 ? m_writePos : static_cast<int64_t>(at);
}
