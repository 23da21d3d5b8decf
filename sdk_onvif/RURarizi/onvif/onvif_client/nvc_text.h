// Bounded copies of device text into the library's fixed fields.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <hl/utf8.h>

namespace nvc {

// Copies at most N-1 bytes (and at most `max`) and always terminates. Device texts are UTF-8 (the
// contexts are told so): a cut falls between characters, so a name never ends in part of a letter.
template <size_t N>
inline void copy(char (&dst)[N], std::string_view src, size_t max = N - 1) {
  const std::string_view kept = hl::utf8_prefix(src, max < N - 1 ? max : N - 1);
  memcpy(dst, kept.data(), kept.size());
  dst[kept.size()] = '\0';
}

// The same from a C string; a null source gives the empty text.
template <size_t N>
inline void copy(char (&dst)[N], const char *src) {
  std::string_view s = src ? std::string_view(src, strnlen(src, N - 1)) : std::string_view();
  if (s.size() == N - 1) s = hl::utf8_whole(s);  // perhaps cut
  memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
}

inline void copy_n(char *dst, size_t cap, const char *src) {
  if (!dst || cap == 0) return;
  std::string_view s = src ? std::string_view(src, strnlen(src, cap - 1)) : std::string_view();
  if (s.size() == cap - 1) s = hl::utf8_whole(s);  // perhaps cut
  memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
}

// Same, but refuses (returns false, leaves dst empty) text that does not fit: for credentials,
// where a cut changes the meaning.
template <size_t N>
inline bool copy_exact(char (&dst)[N], const char *src) {
  dst[0] = '\0';
  if (!src) return true;
  size_t n = strnlen(src, N);
  if (n >= N) return false;
  memcpy(dst, src, n + 1);
  return true;
}

}  // namespace nvc
