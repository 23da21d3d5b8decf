#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace wz_p2p_v1 {

// The growable byte buffer in which v1 messages and frames are read, built, queued and written.
// It owns its block; buffers are moved, never copied or shared. Used by one thread at a time.
class buffer {
 public:
  buffer() = default;
  ~buffer();
  buffer(const buffer &) = delete;
  buffer &operator=(const buffer &) = delete;
  // Hands over the block and the indexes; the endpoint and the log text are copied.
  buffer(buffer &&other) noexcept;
  buffer &operator=(buffer &&other) noexcept;

  size_t readable_bytes() const { return write_index_ - read_index_; }
  size_t writeable_bytes() const { return capacity_ - write_index_; }
  size_t capacity() const { return capacity_; }
  size_t read_index() const { return read_index_; }
  size_t write_index() const { return write_index_; }

  // The block itself (null before the first reservation), the first readable and the first
  // writable byte.
  const uint8_t *block() const { return data_; }
  uint8_t *peek() { return data_ + read_index_; }
  const uint8_t *peek() const { return data_ + read_index_; }
  uint8_t *begin_write() { return data_ + write_index_; }

  // 0, or -5 when no block could be had (the buffer is then unchanged).
  [[nodiscard]] int ensure_writable_bytes(size_t n);
  // A null source or a length of 0 does nothing.
  [[nodiscard]] int append(const void *src, size_t len);
  void update_write_index(size_t n);
  int update_read_index(size_t n);

  boost::asio::ip::udp::endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
  std::string log_text;

 private:
  void release();

  uint8_t *data_ = nullptr;
  uint64_t read_index_ = 0;
  uint64_t write_index_ = 0;
  uint64_t capacity_ = 0;
};

using buffer_queue = std::deque<buffer>;

}  // namespace wz_p2p_v1
