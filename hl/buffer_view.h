// hl::buffer_view: one piece of a larger byte sequence, not owned.
#pragma once

#include <cstddef>
#include <string>

namespace hl {

struct buffer_view {
  buffer_view() = default;
  buffer_view(const void *d, size_t n) : data(d), size(n) {}
  explicit buffer_view(const std::string &s) : data(s.data()), size(s.size()) {}

  const void *data = nullptr;
  size_t size = 0;
};

}  // namespace hl
