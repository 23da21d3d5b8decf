/*
 * Sorts a new stream by its opening bytes and consumes them only when a debug header is complete.
 * Short input is held back just while it can still grow into a known word.
 */
#include "v0/local/app_first_bytes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace wz_p2p {

namespace {

constexpr char kDebugMagic[] = "WZP2PMSG";

// Whether the scanned characters begin one of the words the inspection waits for.
bool may_become_word(const std::string& scanned) {
  for (const char* w : {"WZP2PMSG", "GET", "POST"})
    if (scanned.size() <= std::strlen(w) && std::strncmp(scanned.data(), w, scanned.size()) == 0) return true;
  return false;
}

}  // namespace

int inspect_first_bytes(buffer& b, std::string* text) {
  text->clear();
  const uint64_t r = b.readable_bytes();
  const auto* p = b.read_begin();
  if (r < 12) {
    std::string scanned;
    for (uint64_t i = 0; i < std::min<uint64_t>(r, 8); ++i) {
      if (!std::isalnum(p[i])) break;
      scanned.push_back(static_cast<char>(std::toupper(p[i])));
    }
    // "ge" becomes "GE", which can still grow into GET, so the answer is 1; "HEL" begins none of
    // the words and gives 0.
    return !scanned.empty() && may_become_word(scanned) ? 1 : 0;
  }
  if (std::memcmp(p, kDebugMagic, 8) == 0) {
    const uint32_t len = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                         static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
    if (len > kMaxDebugHeader) return -1;
    if (r - 12 < len) return 1;
    // The last of the len bytes is consumed but left out of the text: with len 5, four characters
    // are returned and the read index moves by 17.
    if (len > 0) text->assign(reinterpret_cast<const char*>(p + 12), len - 1);
    (void)b.update_read_index(12 + len);
    return 0;
  }
  std::string scanned;
  for (uint64_t i = 0; i < std::min<uint64_t>(r, 255); ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) break;
    scanned.push_back(static_cast<char>(std::toupper(p[i])));
  }
  if (scanned.rfind("GET", 0) == 0 || scanned.rfind("POST", 0) == 0) *text = std::move(scanned);
  return 0;
}

}  // namespace wz_p2p
