#include "mp4file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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
        m_knownSize = fstat(fileno(m_stream), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
        m_windowOff = m_readPos = 0;
        m_windowLen = 0;
    }
    return 0;
}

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
    if (m_used != 0 && std::fwrite(m_buffer.data(), 1, m_used, m_stream) != m_used)
        m_failed = true;
    m_used = 0;
    if (std::fflush(m_stream) != 0)
        m_failed = true;
}

int mp4file::write(const char* bytes, int n)
{
    if (m_stream == nullptr)
        return -2;
    if (n <= 0)
        return 0;
    const size_t len = static_cast<size_t>(n);
    m_writePos += n;
    if (len >= m_buffer.size() - m_used) {
        if (m_used != 0 && std::fwrite(m_buffer.data(), 1, m_used, m_stream) != m_used)
            m_failed = true;
        m_used = 0;
        if (len >= m_buffer.size()) {
            const size_t w = std::fwrite(bytes, 1, len, m_stream);
            if (w != len)
                m_failed = true;
            return static_cast<int>(w);
        }
    }
    std::memcpy(m_buffer.data() + m_used, bytes, len);
    m_used += len;
    return n;
}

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
        if (base < 0 || (offset < 0 && offset < -base) || (offset > 0 && offset > INT64_MAX - base))
            return -1;
        m_readPos = base + offset;
        return 0;
    }
    if (m_used != 0)
        flush();
    const int rc = fseeko(m_stream, offset, whence) == 0 ? 0 : -1;
    if (!m_read)
        m_writePos = static_cast<int64_t>(ftello(m_stream));
    return rc;
}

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
    std::fflush(m_stream);
    if (ftruncate(fileno(m_stream), static_cast<off_t>(size)) != 0)
        m_failed = true;
    fseeko(m_stream, static_cast<off_t>(size), SEEK_SET);
    m_writePos = static_cast<int64_t>(ftello(m_stream));
}
