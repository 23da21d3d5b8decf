/*
 * Storage for the sessions' receive buffer: one malloc block in which unread bytes lie between
 * read_ and write_, with free space after write_. Writers reserve room first and then advance
 * write_; readers consume from the front. A failed reservation leaves the block and both indexes
 * as they were.
 */
#include "wz_buffer.h"

#include <cstring>
#include <utility>

namespace wz {

namespace {

constexpr size_t kClasses[] = {128,    192,    256,    384,    512,    1024,   2048,   3072,
                               4096,   8192,   12288,  16384,  24576,  32768,  49152,  65536,
                               98304,  131072, 196608, 262144, 393216, 524288, 786432, 1048576};
constexpr size_t kMaxAsk = 1073741823;

// An ask of 200 bytes gets 256, so small growth seldom reallocates; above 1048576 the size is
// taken exactly.
size_t size_class(size_t n)
{
    for (size_t c : kClasses)
        if (c >= n)
            return c;
    return n;
}

}  // namespace

buffer::buffer(buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), read_(std::exchange(o.read_, 0)),
      write_(std::exchange(o.write_, 0)), capacity_(std::exchange(o.capacity_, 0))
{
}

buffer& buffer::operator=(buffer&& o) noexcept
{
    if (this != &o) {
        std::free(data_);
        data_ = std::exchange(o.data_, nullptr);
        read_ = std::exchange(o.read_, 0);
        write_ = std::exchange(o.write_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
}

int buffer::ensure_writable(size_t n)
{
    if (n == 0 || n > kMaxAsk)
        return -10;
    if (!data_) {
        const size_t cap = size_class(n);
        data_ = static_cast<uint8_t*>(std::malloc(cap));
        if (!data_)
            return -10;
        read_ = write_ = 0;
        capacity_ = cap;
        return 0;
    }
    if (writable() >= n)
        return 0;
    const size_t have = readable();
    // Sliding the unread bytes forward avoids an allocation: with capacity 128, read_ 100 and
    // write_ 120, an ask for 50 fits because 128 - 20 is 108. Pointers taken earlier go stale.
    if (capacity_ - have >= n) {
        std::memmove(data_, data_ + read_, have);
        read_ = 0;
        write_ = have;
        return 0;
    }
    if (have > kMaxAsk - n)
        return -10;
    const size_t cap = size_class(have + n);
    auto* block = static_cast<uint8_t*>(std::malloc(cap));
    if (!block)
        return -10;
    std::memcpy(block, data_ + read_, have);
    std::free(data_);
    data_ = block;
    read_ = 0;
    write_ = have;
    capacity_ = cap;
    return 0;
}

// p must lie outside this buffer, since making room may move or free the block before the copy.
int buffer::append(const void* p, size_t n)
{
    if (!p || n == 0)
        return 0;
    if (const int r = ensure_writable(n))
        return r;
    std::memcpy(data_ + write_, p, n);
    write_ += n;
    return 0;
}

void buffer::update_read_index(size_t n)
{
    read_ += n;
    if (read_ >= write_)
        read_ = write_ = 0;
}

}  // namespace wz
