#include "SendBuffer.h"

#include <cstring>

namespace wznet {

SendBuffer::SendBuffer() : buf_(kInitialSize, 0) {}

void SendBuffer::reset() {
  read_ = kHeadRoom;
  write_ = kHeadRoom;
}

uint8_t* SendBuffer::make_room(size_t n) {
  // The readable span never starts behind the head room, so there is nothing to compact.
  if (buf_.size() - write_ < n) buf_.resize(write_ + n);
  uint8_t* at = buf_.data() + write_;
  write_ += n;
  return at;
}

void SendBuffer::append(const void* p, size_t n) {
  if (n == 0) return;
  std::memcpy(make_room(n), p, n);
}

uint8_t* SendBuffer::append_zeros(size_t n) {
  uint8_t* at = make_room(n);
  std::memset(at, 0, n);
  return at;
}

bool SendBuffer::prepend(const void* p, size_t n) {
  if (n > read_) return false;
  read_ -= n;
  if (n) std::memcpy(buf_.data() + read_, p, n);
  return true;
}

}  // namespace wznet
