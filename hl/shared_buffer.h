// hl::shared_buffer: a byte block shared by reference counting, with its size in bytes. Copies
// share the block; the last one to go releases it through the block's own deleter.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace hl {

class shared_buffer {
 public:
  shared_buffer() = default;
  shared_buffer(boost::shared_ptr<char> data, size_t size) { reset(std::move(data), size); }
  // A copy of size bytes at src in a block of its own; empty for a null src, a size of 0 or a
  // failed allocation.
  shared_buffer(const void *src, size_t size) {
    if (src == nullptr || size == 0)
      return;
    if (char *p = allocate(size))
      std::memcpy(p, src, size);
  }

  // A null pointer or a size of 0 leaves the buffer empty with size 0.
  void reset(boost::shared_ptr<char> data, size_t size) {
    if (data && size != 0) {
      data_ = std::move(data);
      size_ = size;
    } else {
      reset();
    }
  }
  void reset() {
    data_.reset();
    size_ = 0;
  }

  // Drops the current block and owns a new uninitialised one of n bytes (malloc/free); null and
  // empty for n == 0 or a failed allocation.
  char *allocate(size_t n) {
    reset();
    if (n == 0)
      return nullptr;
    char *p = static_cast<char *>(std::malloc(n));
    if (p == nullptr)
      return nullptr;
    // When the count record cannot be made, boost frees p with the deleter and throws.
    data_.reset(p, &std::free);
    size_ = n;
    return p;
  }

  char *data() const { return data_.get(); }
  size_t size() const { return size_; }
  const boost::shared_ptr<char> &ptr() const { return data_; }
  bool empty() const { return !data_; }
  explicit operator bool() const { return static_cast<bool>(data_); }

 private:
  boost::shared_ptr<char> data_;
  size_t size_ = 0;
};

}  // namespace hl
