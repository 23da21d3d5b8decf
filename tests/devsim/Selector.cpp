/*
 * Turns a selector text into a list of ranges and modulo rules and tests device indices against
 * it. parse() checks the numbers and bounds once, so contains() can compare and divide without
 * further checks.
 */
#include "Selector.h"

#include <cstdlib>
#include <sstream>

namespace devsim {
namespace {

// At most nine digits, so the largest value, 999999999, fits in 32 bits and strtoul cannot
// overflow.
bool toU32(const std::string& s, uint32_t* v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *v = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

}  // namespace

Selector Selector::all() {
  Selector s;
  s.all_ = true;
  return s;
}

bool Selector::parse(const std::string& text, Selector* out) {
  Selector s;
  if (text == "all") {
    *out = all();
    return true;
  }
  if (text == "none") {
    *out = s;
    return true;
  }
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    Item it{};
    if (!part.empty() && part[0] == '%') {
      auto plus = part.find('+');
      it.kind = Item::Modulo;
      // "%4+1" gives K = 4 and R = 1 and selects 1, 5, 9; K = 0 is refused because contains()
      // divides by it.
      if (!toU32(part.substr(1, plus == std::string::npos ? std::string::npos : plus - 1), &it.a) ||
          it.a == 0)
        return false;
      it.b = 0;
      // index % K is below K, so R >= K could not match.
      if (plus != std::string::npos && (!toU32(part.substr(plus + 1), &it.b) || it.b >= it.a))
        return false;
    } else {
      auto dash = part.find('-');
      it.kind = Item::Range;
      if (dash == std::string::npos) {
        if (!toU32(part, &it.a)) return false;
        it.b = it.a;
      } else if (!toU32(part.substr(0, dash), &it.a) || !toU32(part.substr(dash + 1), &it.b) ||
                 it.b < it.a) {
        return false;
      }
    }
    s.items_.push_back(it);
  }
  // Empty text gets here without items and fails; *out is untouched on failure.
  if (s.items_.empty()) return false;
  *out = s;
  return true;
}

bool Selector::contains(uint32_t index) const {
  if (all_) return true;
  for (const auto& it : items_) {
    if (it.kind == Item::Range && index >= it.a && index <= it.b) return true;
    if (it.kind == Item::Modulo && index % it.a == it.b) return true;
  }
  return false;
}

}  // namespace devsim
