/*
 * Owns one block from buffer_pool and moves two indexes through it: bytes are written at
 * write_index_ and consumed at read_index_. The block is taken at the first write, replaced when
 * it is too small and given back by release. A call that makes room may move the bytes, so
 * pointers into the block don't outlast it.
 */
#include "v1/common/buffer.h"

#include <cassert>
#include <cstring>

#include "jt_p2p_error_code.h"
#include "v1/common/buffer_pool.h"

namespace wz_p2p_v1 {

buffer::~buffer() { release(); }

buffer::buffer(buffer &&other) noexcept
    : endpoint(other.endpoint),
      log_text(other.log_text),
      data_(other.data_),
      read_index_(other.read_index_),
      write_index_(other.write_index_),
      capacity_(other.capacity_) {
  // Without this both destructors would free the same block.
  other.data_ = nullptr;
  other.read_index_ = other.write_index_ = other.capacity_ = 0;
}

buffer &buffer::operator=(buffer &&other) noexcept {
  // On a self-move, release would free the block before its pointer could be taken over.
  if (this != &other) {
    release();
    endpoint = other.endpoint;
    log_text = other.log_text;
    data_ = other.data_;
    read_index_ = other.read_index_;
    write_index_ = other.write_index_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.read_index_ = other.write_index_ = other.capacity_ = 0;
  }
  return *this;
}

void buffer::release() {
  if (data_ != nullptr)
    buffer_pool::instance().free(data_);
  data_ = nullptr;
  read_index_ = write_index_ = capacity_ = 0;
}

int buffer::ensure_writable_bytes(size_t n) {
  if (data_ == nullptr) {
    read_index_ = write_index_ = 0;
    const size_t size = buffer_pool::block_size_for(n);
    auto *p = static_cast<uint8_t *>(buffer_pool::instance().alloc(size));
    if (p == nullptr)
      return jt_p2p_alloc_error;
    data_ = p;
    capacity_ = size;
    return jt_p2p_success;
  }
  if (writeable_bytes() >= n)
    return jt_p2p_success;
  const size_t readable = readable_bytes();
  // With capacity 100, read 60 and write 90, a request for 50 finds 10 free at the end but 70 in
  // total, so the 30 unread bytes move to the front.
  if (capacity_ - readable >= n) {
    // Reclaim the consumed front of the block before taking a new one.
    std::memmove(data_, data_ + read_index_, readable);
    read_index_ = 0;
    write_index_ = readable;
    return jt_p2p_success;
  }
  // Subtracting avoids the overflow that readable + n could have. A failure from here on leaves
  // the old block and its bytes as they were.
  if (n > buffer_pool::kMaxBlock - readable)
    return jt_p2p_alloc_error;
  const size_t size = buffer_pool::block_size_for(readable + n);
  auto *p = static_cast<uint8_t *>(buffer_pool::instance().alloc(size));
  if (p == nullptr)
    return jt_p2p_alloc_error;
  if (readable != 0)
    std::memcpy(p, data_ + read_index_, readable);
  buffer_pool::instance().free(data_);
  data_ = p;
  capacity_ = size;
  read_index_ = 0;
  write_index_ = readable;
  return jt_p2p_success;
}

// src must not point into this buffer, whose bytes may move before the copy.
int buffer::append(const void *src, size_t len) {
  if (src == nullptr || len == 0)
    return jt_p2p_success;
  if (int rc = ensure_writable_bytes(len); rc != jt_p2p_success)
    return rc;
  std::memcpy(data_ + write_index_, src, len);
  write_index_ += len;
  return jt_p2p_success;
}

void buffer::update_write_index(size_t n) {
  assert(n <= writeable_bytes());
  write_index_ += n;
}

int buffer::update_read_index(size_t n) {
  assert(n <= readable_bytes());
  read_index_ += n;
  // Once all is read, the whole block is writable again without a memmove.
  if (read_index_ == write_index_)
    read_index_ = write_index_ = 0;
  return jt_p2p_success;
}

}  // namespace wz_p2p_v1
