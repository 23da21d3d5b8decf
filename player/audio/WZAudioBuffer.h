// A growable byte buffer with a read and a write index (not a ring): PCM waits here between the
// decoder and the sound device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace jtplay {

// The indices keep readerIndex_ <= writerIndex_ <= buffer_.size(), and the bytes between them are
// unread. Pointers from peek and beginWrite hold only until the next append, which may slide or
// reallocate the storage.
class WZAudioBuffer {
public:
    explicit WZAudioBuffer(size_t initial = 2048) : buffer_(initial) {}

    size_t readableBytes() const { return writerIndex_ - readerIndex_; }
    size_t writableBytes() const { return buffer_.size() - writerIndex_; }
    const uint8_t* peek() const { return buffer_.data() + readerIndex_; }
    uint8_t* beginWrite() { return buffer_.data() + writerIndex_; }

    void ensureWritableBytes(size_t n)
    {
        if (writableBytes() < n)
            makeSpace(n);
    }
    void append(const void* data, size_t n)
    {
        if (data == nullptr || n == 0)
            return;
        ensureWritableBytes(n);
        std::memcpy(beginWrite(), data, n);
        hasWritten(n);
    }
    // Clamped to the free space, so a count larger than what ensureWritableBytes made room for
    // cannot push the index past the storage.
    void hasWritten(size_t n) { writerIndex_ += std::min(n, writableBytes()); }
    void hasRead(size_t n) { readerIndex_ += std::min(n, readableBytes()); }
    void retrieveAll() { readerIndex_ = writerIndex_ = 0; }

private:
    void makeSpace(size_t n)
    {
        // With 2048 bytes, reader at 1500 and writer at 2000, an append of 300 finds 48 + 1500
        // free and slides the 500 unread bytes to the front. With the reader at 100, 148 is too
        // little and the storage grows to 2300.
        if (writableBytes() + readerIndex_ < n) {
            buffer_.resize(writerIndex_ + n);
        } else {
            const size_t readable = readableBytes();
            std::memmove(buffer_.data(), buffer_.data() + readerIndex_, readable);
            readerIndex_ = 0;
            writerIndex_ = readable;
        }
    }

    std::vector<uint8_t> buffer_;
    size_t readerIndex_ = 0;
    size_t writerIndex_ = 0;
};

}  // namespace jtplay
