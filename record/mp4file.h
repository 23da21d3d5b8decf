// A file with a 512 KiB write buffer and a 1 MiB read window, for the MP4 writer and reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <sys/uio.h>

class mp4file {
public:
    explicit mp4file(const char* path = nullptr, bool read = false);
    ~mp4file();
    mp4file(const mp4file&) = delete;
    mp4file& operator=(const mp4file&) = delete;

    // 0; -2 missing file, -3 access denied, -1 any other failure.
    int open(const char* path, bool read);
    int close();
    void flush();
    // Buffered writes report n at once; a write that bypasses the buffer reports what the stream took.
    int write(const char* bytes, int n);
    // The pieces in order as one write: copied into the buffer when they fit in it, otherwise
    // handed to the system with the buffered bytes in one gathering call, without a copy.
    // False when bytes failed to reach the file.
    bool write_pieces(const iovec* pieces, int count);
    int read(char* buffer, int n);
    int64_t ftell();
    int fseek(int64_t offset, int whence);
    int64_t size();
    // Cuts a file being written to size bytes (buffered bytes are dropped first).
    void truncate(int64_t size);
    // Size of a file opened for reading, taken at open (no seek); -1 when unknown.
    int64_t known_size() const { return m_knownSize; }
    bool is_open() const { return m_stream != nullptr; }
    bool is_read() const { return m_read; }
    // Whether every byte so far reached the stream (write errors of buffered bytes included).
    bool good() const { return !m_failed; }

    static constexpr int kBufferSize = 0x80000;
    static constexpr int kMaxPieces = 128;

private:
    // Writes of a file being written go to its descriptor (never through the stream's own
    // buffer), so gathering calls and seeks see one position.
    bool write_all(iovec* pieces, int count);
    bool write_buffer();

    bool m_read = false;
    FILE* m_stream = nullptr;
    std::vector<char> m_buffer;
    size_t m_used = 0;
    bool m_failed = false;
    int64_t m_knownSize = -1;
    // Position of a file being written, kept here: asking the stream costs a system call, and
    // the writer asks for every sample.
    int64_t m_writePos = 0;
    // A regular file being read goes through a window of one large read: sample reads become
    // copies, and seeks inside the window cost nothing.
    bool windowed() const { return m_read && m_knownSize >= 0; }
    std::vector<char> m_window;
    int64_t m_windowOff = 0;
    size_t m_windowLen = 0;
    int64_t m_readPos = 0;
    static constexpr size_t kWindowSize = 1 << 20;
};
