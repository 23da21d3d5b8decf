// Composition buffer of one outgoing message, with head room for what goes in front of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wznet {

class SendBuffer {
 public:
  static constexpr size_t kHeadRoom = 80;
  static constexpr size_t kInitialSize = 1104;

  SendBuffer();

  void append(const void* p, size_t n);
  // Appends n zero bytes and returns where they start.
  uint8_t* append_zeros(size_t n);
  // Puts n bytes in front of the readable span; false when the head room is used up.
  [[nodiscard]] bool prepend(const void* p, size_t n);
  void reset();

  uint8_t* data() { return buf_.data() + read_; }
  const uint8_t* data() const { return buf_.data() + read_; }
  size_t size() const { return write_ - read_; }
  size_t read_index() const { return read_; }
  size_t capacity() const { return buf_.size(); }

 private:
  uint8_t* make_room(size_t n);

  std::vector<uint8_t> buf_;
  size_t read_ = kHeadRoom;
  size_t write_ = kHeadRoom;
};

}  // namespace wznet
