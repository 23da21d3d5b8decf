// Two routines the media code shares: the start-code search of H.264/H.265 byte streams and the
// cipher of a protected frame payload. Header-only so that the record files and the player get
// them through the frame-head target without linking the SDK.
#pragma once

#include "le_bytes.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

// First byte of the first 00 00 01 in [begin, end), or end. The word-at-a-time scan skips runs
// without a zero byte; a code in the last three bytes counts too.
inline const uint8_t* find_start_code(const uint8_t* begin, const uint8_t* end)
{
    if (begin == nullptr || end == nullptr || end <= begin || end - begin < 3)
        return end;
    const size_t n = static_cast<size_t>(end - begin);
    const size_t last = n - 3;  // last position a code can start at
    auto is_code = [begin](size_t i) { return begin[i] == 0 && begin[i + 1] == 0 && begin[i + 2] == 1; };
    size_t i = 0;
    const size_t aligned = 4 - (reinterpret_cast<uintptr_t>(begin) & 3);
    for (; i < aligned && i <= last; ++i)
        if (is_code(i))
            return begin + i;
    // Each word test reads six bytes: p[0..5].
    for (; i + 6 <= n; i += 4) {
        const uint32_t x = wznet::load_le32(begin + i);
        if (((x - 0x01010101u) & ~x & 0x80808080u) == 0)
            continue;
        const uint8_t* p = begin + i;
        if (p[1] == 0) {
            if (p[0] == 0 && p[2] == 1)
                return p;
            if (p[2] == 0 && p[3] == 1)
                return p + 1;
        }
        if (p[3] == 0) {
            if (p[2] == 0 && p[4] == 1)
                return p + 2;
            if (p[4] == 0 && p[5] == 1)
                return p + 3;
        }
    }
    for (; i <= last; ++i)
        if (is_code(i))
            return begin + i;
    return end;
}

namespace wznet {

// Cipher of one frame key: an AES-CBC context (128 or 256 bits) keyed for its direction with
// padding off, and the eight IV characters taken from the key. Owned by its user.
struct frame_cipher_ctx {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::string iv_text;
};

// Runs the cipher over `len` bytes (a whole number of 16-byte blocks) from `in` into `out` (may
// be `in`), the IV being the first eight IV characters and `value` (little-endian; the frame's
// time stamp). False, with `out` untouched, on bad arguments or when a cipher step fails.
[[nodiscard]] inline bool decrypt_frame_payload(frame_cipher_ctx* c, const uint8_t* in, size_t len, uint8_t* out,
                                                uint64_t value)
{
    if (c == nullptr || c->ctx == nullptr || in == nullptr || out == nullptr || len == 0 || len % 16 != 0 ||
        len > 0x7FFFFFF0u || value == 0)
        return false;
    c->iv_text.resize(8, '\0');
    uint8_t tail[8];
    store_le64(tail, value);
    c->iv_text.append(reinterpret_cast<const char*>(tail), 8);
    if (EVP_CipherInit_ex(c->ctx, nullptr, nullptr, nullptr, reinterpret_cast<const uint8_t*>(c->iv_text.data()), -1) != 1)
        return false;
    int got = 0;
    if (EVP_CipherUpdate(c->ctx, out, &got, in, static_cast<int>(len)) != 1 || got != static_cast<int>(len))
        return false;
    int fin = 0;
    uint8_t spare[32];
    return EVP_CipherFinal_ex(c->ctx, spare, &fin) == 1 && fin == 0;
}

}  // namespace wznet
