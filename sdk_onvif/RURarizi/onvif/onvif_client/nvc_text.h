// Bounded copies of device text into the library's fixed fields.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <hl/utf8.h>

namespace nvc {

// Copies at most N-1 bytes and always terminates; a null source gives the empty text.
template <size_t N>
inline void copy(char (&dst)[N], const char *src) {
  if (!src) {
    dst[0] = '\0';
    return;
  }
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

template <size_t N>
inline void copy(char (&dst)[N], const std::string &src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Copies UTF-8 text, at most `max` bytes and N-1, cut between characters: a name shown to a user
// never ends in part of a letter.
template <size_t N>
inline void copy_utf8(char (&dst)[N], std::string_view src, size_t max = N - 1) {
  const std::string_view kept = hl::utf8_prefix(src, max < N - 1 ? max : N - 1);
  memcpy(dst, kept.data(), kept.size());
  dst[kept.size()] = '\0';
}

inline void copy_n(char *dst, size_t cap, const char *src) {
  if (!dst || cap == 0) return;
  if (!src) {
    dst[0] = '\0';
    return;
  }
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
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
