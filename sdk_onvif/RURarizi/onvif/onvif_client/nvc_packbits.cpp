// TIFF 6.0 PackBits coder of the motion cell grid.
#include <cstdint>
#include <cstring>

#include "nvc_api.h"

namespace {

// A bounded byte sink for the encoder. Once cap_ bytes are stored, put refuses and leaves len_
// alone, so a full buffer shows up as a false return.
class PackWriter {
 public:
  PackWriter(unsigned char *dst, int cap) : dst_(dst), cap_(cap) {}
  bool put(unsigned char b) {
    if (!dst_ || len_ >= cap_) return false;
    dst_[len_++] = b;
    return true;
  }
  int len() const { return len_; }

 private:
  unsigned char *dst_;
  int cap_;
  int len_ = 0;
};

}  // namespace

// Returns the packed length, or -1 when dst is too small, possibly with part of it written. AA AA
// AA 01 02 packs to FE AA 01 01 02 plus the zero: it returns 5 but needs 6 bytes.
int tiff6_PackBits(const unsigned char *src, int len, unsigned char *dst, int dst_size) {
  if (!src || !dst || len < 0 || dst_size < 1) return -1;
  PackWriter out(dst, dst_size);
  // One open packet: a literal run src[lit, lit + n) or n repeats of src[lit].
  bool repeat = false;
  int start = 0, n = 0;
  auto close = [&]() -> bool {
    if (n == 0) return true;
    // n runs from 2 to 128 here, so the header is -1 to -127 and never the reserved -128.
    if (repeat) return out.put(static_cast<unsigned char>(1 - n)) && out.put(src[start]);
    if (!out.put(static_cast<unsigned char>(n - 1))) return false;
    for (int i = 0; i < n; ++i)
      if (!out.put(src[start + i])) return false;
    return true;
  };
  for (int i = 0; i < len; ++i) {
    const unsigned char c = src[i];
    if (n == 0) {
      repeat = false, start = i, n = 1;
    } else if (c == src[i - 1] && !(repeat && n == 128)) {
      if (repeat) {
        ++n;
      } else if (n == 1) {
        repeat = true, n = 2;
      } else {
        // The literal gives up its last byte to a new run of two.
        --n;
        // For 1 2 2 the literal shrinks to the single 1, and the run starts at the first 2.
        if (!close()) return -1;
        repeat = true, start = i - 1, n = 2;
      }
    } else if (!repeat && n < 128) {
      ++n;
    } else {
      if (!close()) return -1;
      repeat = false, start = i, n = 1;
    }
  }
  if (!close()) return -1;
  const int packed = out.len();
  // The terminating zero is written but not counted.
  if (!out.put(0)) return -1;
  return packed;
}

// With a null dst nothing is written and the return value is the size needed.
int tiff6_unPackBits(const unsigned char *src, int len, unsigned char *dst, int dst_size) {
  if (!src || len < 0 || (dst && dst_size < 0)) return -1;
  int pos = 0;
  long long total = 0;
  while (pos < len) {
    const int h = static_cast<signed char>(src[pos++]);
    // -128 is a no-op header with no data byte.
    if (h == -128) continue;
    if (h >= 0) {
      const int n = h + 1;
      if (n > len - pos) return -1;
      if (dst && total + n > dst_size) return -1;
      if (dst) memcpy(dst + total, src + pos, static_cast<size_t>(n));
      pos += n;
      total += n;
    } else {
      const int n = 1 - h;
      if (pos >= len) return -1;
      if (dst && total + n > dst_size) return -1;
      if (dst) memset(dst + total, src[pos], static_cast<size_t>(n));
      ++pos;
      total += n;
    }
  }
  return static_cast<int>(total);
}
