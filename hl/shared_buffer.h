// hl::shared_buffer: a shared data pointer with its size in bytes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <utility>

namespace hl {

class shared_buffer {
 public:
  shared_buffer() = default;
  shared_buffer(boost::shared_ptr<char> data, size_t size) { reset(std::move(data), size); }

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
