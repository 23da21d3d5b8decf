// Firmware files for the upgrade tests: any bytes (the web road takes them as they are), and the
// parts form the private road checks (head, part descriptors, parts, CRC).
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace jttest {

// `size` pseudo-random bytes at `path`; returns the path.
inline std::string makeFirmware(const std::string& path, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    uint32_t x = 123456789u;
    std::vector<char> chunk(1 << 20);
    for (size_t done = 0; done < size;) {
        for (auto& c : chunk) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        const size_t n = std::min(chunk.size(), size - done);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return path;
}

// An image of the private road's parts form: head, descriptors, parts, CRC over all but the CRC
// field itself. Returns the path.
inline std::string makePartsFirmware(const std::string& path, size_t parts, size_t partLen)
{
    const size_t dataAt = 276 + 92 * parts;
    std::vector<uint8_t> img(dataAt + parts * partLen);
    uint32_t x = 987654321u;
    for (auto& b : img) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const auto le32 = [&img](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            img[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    le32(12, static_cast<uint32_t>(parts));
    for (size_t i = 0; i < parts; ++i) {
        le32(276 + 92 * i + 8, static_cast<uint32_t>(dataAt + i * partLen));
        le32(276 + 92 * i + 12, static_cast<uint32_t>(partLen));
        le32(276 + 92 * i + 16, static_cast<uint32_t>(i));
    }
    uint32_t crc = 0;
    const auto feed = [&crc](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    };
    feed(img.data(), 4);
    feed(img.data() + 8, img.size() - 8);
    le32(4, crc);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()),
                                                 static_cast<std::streamsize>(img.size()));
    return path;
}

}  // namespace jttest
