/*
 * Implements the pool and the buffer that draws its blocks from it. Readable bytes lie between the
 * read and write index, and room is counted only behind the write index. ensure_writable therefore
 * first tries the room at the back, then moves the readable bytes to the front, and only then
 * takes a larger block.
 */
#include "v0/common/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "jt_p2p_error_code.h"
#include "v0/common/buffer_pool.h"

namespace wz_p2p {

namespace {
constexpr uint64_t kClasses[24] = {128,   192,   256,    384,    512,    1024,   2048,   3072,
                                   4096,  8192,  12288,  16384,  24576,  32768,  49152,  65536,
                                   98304, 131072, 196608, 262144, 393216, 524288, 786432, 1048576};
}  // namespace

buffer_pool& buffer_pool::instance() {
  static buffer_pool pool;
  return pool;
}

uint8_t* buffer_pool::alloc(uint64_t size) {
  if (size == 0 || size > kMaxBlock) return nullptr;
  return static_cast<uint8_t*>(std::malloc(size));  // null when the system has none
}

void buffer_pool::dealloc(uint8_t* block) { std::free(block); }

uint64_t buffer_pool::size_class(uint64_t n) {
  for (uint64_t c : kClasses)
    if (c >= n) return c;
  return n;
}

buffer::buffer(buffer&& o) noexcept
    : heart_beat_(o.heart_beat_),
      destination_(o.destination_),
      data_(o.data_),
      read_index_(o.read_index_),
      write_index_(o.write_index_),
      capacity_(o.capacity_) {
  // The source must let go of the block, or both destructors would free it.
  o.data_ = nullptr;
  o.read_index_ = o.write_index_ = o.capacity_ = 0;
  o.heart_beat_ = false;
  o.destination_.port(0);
}

buffer& buffer::operator=(buffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    read_index_ = o.read_index_;
    write_index_ = o.write_index_;
    capacity_ = o.capacity_;
    heart_beat_ = o.heart_beat_;
    destination_ = o.destination_;
    o.data_ = nullptr;
    o.read_index_ = o.write_index_ = o.capacity_ = 0;
    o.heart_beat_ = false;
    o.destination_.port(0);
  }
  return *this;
}

buffer::~buffer() { release(); }

// Leaves the indexes and capacity as they are; move assignment overwrites them straight after.
void buffer::release() {
  if (data_) buffer_pool::instance().dealloc(data_);
  data_ = nullptr;
}

int buffer::ensure_writable(uint64_t n) {
  if (!data_) {
    read_index_ = write_index_ = 0;
    capacity_ = buffer_pool::size_class(n);
    data_ = buffer_pool::instance().alloc(capacity_);
    if (!data_) capacity_ = 0;
    return data_ ? 0 : jt_p2p_alloc_error;
  }
  if (writeable_bytes() >= n) return 0;
  const uint64_t readable = readable_bytes();
  // Capacity 1024, read index 600, write index 1000 and n 300: only 24 bytes are free at the back,
  // but 624 in total, so the 400 readable bytes move to the front. The ranges may overlap, hence
  // memmove.
  if (capacity_ - readable >= n) {
    std::memmove(data_, data_ + read_index_, readable);
    read_index_ = 0;
    write_index_ = readable;
    return 0;
  }
  // Written as a subtraction so that a huge n cannot overflow the sum; readable never exceeds
  // kMaxBlock, since the block came from alloc.
  if (n > buffer_pool::kMaxBlock - readable) return jt_p2p_alloc_error;
  // With 400 readable bytes and n 700 the need is 1100, which takes the 2048 class.
  const uint64_t cap = buffer_pool::size_class(readable + n);
  uint8_t* block = buffer_pool::instance().alloc(cap);
  // The old block is released only after the copy, so a failure here leaves the contents intact.
  if (!block) return jt_p2p_alloc_error;
  std::memcpy(block, data_ + read_index_, readable);
  buffer_pool::instance().dealloc(data_);
  data_ = block;
  capacity_ = cap;
  read_index_ = 0;
  write_index_ = readable;
  return 0;
}

int buffer::append(const void* src, uint64_t n) {
  if (!src || n == 0) return 0;
  if (int r = ensure_writable(n); r != 0) return r;
  std::memcpy(data_ + write_index_, src, n);
  write_index_ += n;
  return 0;
}

int buffer::update_write_index(uint64_t n) {
  if (n > writeable_bytes()) return -1;
  write_index_ += n;
  return 0;
}

int buffer::update_read_index(uint64_t n) {
  if (n > readable_bytes()) return -1;
  read_index_ += n;
  if (read_index_ == write_index_) read_index_ = write_index_ = 0;
  return 0;
}

}  // namespace wz_p2p
