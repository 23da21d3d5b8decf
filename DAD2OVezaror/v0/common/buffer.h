// The byte buffer of all v0 code: a block with a read and a write index, grown through the pool's
// size classes, compacted before it grows. Moved, never copied. It also carries the send metadata
// the client bases read: the heart-beat mark and a per-datagram UDP destination.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

namespace wz_p2p {

class buffer {
 public:
  buffer() = default;
  buffer(buffer&& o) noexcept;
  buffer& operator=(buffer&& o) noexcept;
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer();

  // Makes room for n more bytes: 0, or -5 (jt_p2p_alloc_error) with the buffer unchanged.
  [[nodiscard]] int ensure_writable(uint64_t n);
  // Copies n bytes to the back: 0 or -5; a null source or n = 0 changes nothing.
  [[nodiscard]] int append(const void* src, uint64_t n);
  // Commits n bytes written at write_begin; -1 (and nothing changes) when n exceeds the room.
  int update_write_index(uint64_t n);
  // Consumes n readable bytes; an emptied buffer starts again at offset 0. -1 (nothing changes)
  // when n exceeds the readable bytes.
  int update_read_index(uint64_t n);
  void reset() { read_index_ = write_index_ = 0; }

  uint64_t readable_bytes() const { return write_index_ - read_index_; }
  uint64_t writeable_bytes() const { return capacity_ - write_index_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t read_index() const { return read_index_; }
  uint64_t write_index() const { return write_index_; }
  uint8_t* read_begin() { return data_ + read_index_; }
  const uint8_t* read_begin() const { return data_ + read_index_; }
  uint8_t* write_begin() { return data_ + write_index_; }
  bool has_storage() const { return data_ != nullptr; }

  bool heart_beat_ = false;
  boost::asio::ip::udp::endpoint destination_{boost::asio::ip::address_v4::any(), 0};

 private:
  void release();

  uint8_t* data_ = nullptr;
  uint64_t read_index_ = 0;
  uint64_t write_index_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace wz_p2p
