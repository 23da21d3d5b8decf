/*
 * Converts between raw bytes and padded base64 text, three bytes to four characters at a time.
 * Encoding accepts any input, while decoding returns nullopt for malformed or oversized text. The
 * batch code decodes device ids and keys with it, and reply matching encodes raw ids to compare
 * them.
 */
#include "Base64.h"

#include "hl/base64.h"

#include <cstdint>

namespace multicast {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or above from sign-extending over its neighbours'
    // bits.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(const std::string& text, size_t maxBytes) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Padding can take up to two bytes off this estimate, hence the + 2. With 1024 allowed, 1368
  // characters (1026 bytes) go on to the exact check at the end, and 1372 (1029) stop here.
  if (text.size() / 4 * 3 > maxBytes + 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = hl::base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t x = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((x >> 16) & 0xff);
    // One '=' drops the third byte and two drop the second as well, so "QQ==" gives just "A".
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(x & 0xff);
  }
  if (out.size() > maxBytes) return std::nullopt;
  return out;
}

}  // namespace multicast
