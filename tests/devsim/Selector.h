// Which devices a misbehaviour applies to: "all", "none", or a comma list of
// N (one index), A-B (a range), %K (every K-th: index % K == 0), %K+R (index % K == R).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

class Selector {
 public:
  Selector() = default;  // selects nothing
  static Selector all();
  // False on a malformed text.
  static bool parse(const std::string& text, Selector* out);
  bool contains(uint32_t index) const;
  bool empty() const { return !all_ && items_.empty(); }

 private:
  struct Item {
    enum Kind { Range, Modulo } kind;
    uint32_t a, b;  // Range: [a, b]; Modulo: K, R
  };
  bool all_ = false;
  std::vector<Item> items_;
};

}  // namespace devsim
