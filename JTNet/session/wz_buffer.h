// A growable byte array with a read and a write index: the receive buffer of the sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace wz {

class buffer {
public:
    buffer() = default;
    ~buffer() { std::free(data_); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    buffer(buffer&& o) noexcept;
    buffer& operator=(buffer&& o) noexcept;

    uint8_t* read_ptr() { return data_ + read_; }
    uint8_t* write_ptr() { return data_ + write_; }
    size_t readable() const { return write_ - read_; }
    size_t writable() const { return capacity_ - write_; }
    size_t capacity() const { return capacity_; }

    // 0; -10 when the memory cannot be had (0 or more than 1073741823 bytes asked).
    [[nodiscard]] int ensure_writable(size_t n);
    // 0, or the failing step's code; nothing for a null pointer or a zero length.
    [[nodiscard]] int append(const void* p, size_t n);
    // n must not exceed readable(); an emptied buffer rewinds to 0.
    void update_read_index(size_t n);
    // n must not exceed writable().
    void update_write_index(size_t n) { write_ += n; }
    void clear() { read_ = write_ = 0; }

private:
    uint8_t* data_ = nullptr;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t capacity_ = 0;
};

}  // namespace wz
