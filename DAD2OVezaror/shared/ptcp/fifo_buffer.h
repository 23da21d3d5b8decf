// wz_ptcp::fifo_buffer: a fixed ring of bytes, allocated once.
#pragma once

#include <cstdint>
#include <memory>

namespace wz_ptcp {

enum stream_result { SR_ERROR = -1, SR_SUCCESS = 1, SR_EMPTY = 2 };

class fifo_buffer {
 public:
  explicit fifo_buffer(uint32_t capacity);

  uint32_t capacity() const { return buffer_length_; }
  uint32_t held() const { return data_length_; }
  uint32_t free_space() const { return buffer_length_ - data_length_; }
  uint32_t read_position() const { return read_position_; }

  // Appends all of len bytes or nothing.
  stream_result Write(const uint8_t* data, uint32_t len, uint32_t* written);
  // Writes len bytes at `offset` beyond the held bytes without counting them as held; all or nothing.
  stream_result WriteOffset(const uint8_t* data, uint32_t len, uint32_t offset);
  // Copies out and consumes at most len bytes.
  stream_result Read(uint8_t* out, uint32_t len, uint32_t* read);
  // Copies len bytes starting `offset` past the read position, without consuming them.
  bool Peek(uint8_t* out, uint32_t len, uint32_t offset) const;
  // Counts size more bytes as held (reserved in place); requires size <= free space.
  bool ConsumeWriteBuffer(uint32_t size);
  // Drops size bytes from the front; requires size <= held.
  bool ConsumeReadData(uint32_t size);
  // Moves the read position on with nothing held (payload skipped in sequence space).
  void AdvanceEmpty(uint32_t size);

 private:
  void copy_in(uint32_t pos, const uint8_t* data, uint32_t len);

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t buffer_length_;
  uint32_t data_length_ = 0;
  uint32_t read_position_ = 0;
};

}  // namespace wz_ptcp
