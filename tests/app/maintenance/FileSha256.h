// The SHA-256 of a file's bytes as lower-case hex, through OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Hashes in pieces of 1 MiB, so memory use does not grow with the file. A path that cannot be
// opened yields the digest of empty input.
inline std::string fileSha256Hex(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read may fall short, so gcount() gives the bytes to hash.
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), out, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: 0x3A becomes "3a".
        s += d[out[i] >> 4];
        s += d[out[i] & 15];
    }
    return s;
}
