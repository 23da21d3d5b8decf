/*
 * Keeps a byte ring as a read position and a held count, whose sum gives the write position.
 * Out-of-order bytes go in past the held ones through WriteOffset and stay invisible to Read and
 * Peek until ConsumeWriteBuffer counts them. Nothing here locks, so callers must serialize access.
 */
#include "fifo_buffer.h"

#include <algorithm>
#include <cstring>

namespace wz_ptcp {

fifo_buffer::fifo_buffer(uint32_t capacity)
    : buffer_(new uint8_t[capacity]()), buffer_length_(capacity) {}

void fifo_buffer::copy_in(uint32_t pos, const uint8_t* data, uint32_t len) {
  pos %= buffer_length_;
  // Capacity 10, read position 3 and 5 held give pos 8: 5 new bytes split into 2 at index 8 and 3
  // at index 0.
  const uint32_t first = std::min(len, buffer_length_ - pos);
  std::memcpy(&buffer_[pos], data, first);
  if (len > first) std::memcpy(&buffer_[0], data + first, len - first);
}

stream_result fifo_buffer::Write(const uint8_t* data, uint32_t len, uint32_t* written) {
  if (len > free_space()) return SR_ERROR;
  copy_in(read_position_ + data_length_, data, len);
  data_length_ += len;
  if (written) *written = len;
  return SR_SUCCESS;
}

stream_result fifo_buffer::WriteOffset(const uint8_t* data, uint32_t len, uint32_t offset) {
  // Testing offset first keeps the subtraction from wrapping below zero.
  if (offset > free_space() || len > free_space() - offset) return SR_ERROR;
  copy_in(read_position_ + data_length_ + offset, data, len);
  return SR_SUCCESS;
}

stream_result fifo_buffer::Read(uint8_t* out, uint32_t len, uint32_t* read) {
  if (data_length_ == 0) return SR_EMPTY;
  const uint32_t n = std::min(len, data_length_);
  // Cannot fail, as n is at most the held count.
  Peek(out, n, 0);
  read_position_ = (read_position_ + n) % buffer_length_;
  data_length_ -= n;
  if (read) *read = n;
  return SR_SUCCESS;
}

bool fifo_buffer::Peek(uint8_t* out, uint32_t len, uint32_t offset) const {
  if (offset > data_length_ || len > data_length_ - offset) return false;
  const uint32_t pos = (read_position_ + offset) % buffer_length_;
  const uint32_t first = std::min(len, buffer_length_ - pos);
  std::memcpy(out, &buffer_[pos], first);
  if (len > first) std::memcpy(out + first, &buffer_[0], len - first);
  return true;
}

bool fifo_buffer::ConsumeWriteBuffer(uint32_t size) {
  if (size > free_space()) return false;
  data_length_ += size;
  return true;
}

bool fifo_buffer::ConsumeReadData(uint32_t size) {
  if (size > data_length_) return false;
  read_position_ = (read_position_ + size) % buffer_length_;
  data_length_ -= size;
  return true;
}

void fifo_buffer::AdvanceEmpty(uint32_t size) {
  // Bytes placed by WriteOffset stay put, so their offset from the new position shrinks by size.
  if (data_length_ == 0) read_position_ = (read_position_ + size) % buffer_length_;
}

}  // namespace wz_ptcp
