/*
 * Encodes 16-bit samples to A-law by lookup in a table of 16384 codes, built once on first use
 * from spandsp's decoded values and indexed alike by both Encode overloads.
 */
#include "audio/AlawEncoder.h"

#include <spandsp.h>

namespace jtplay {

namespace {

struct AlawTable {
    uint8_t code[16384];
    AlawTable()
    {
        const int mask = 0xD5;  // the even-bit inversion of A-law, sign bit set for positive
        int j = 1;
        code[8192] = uint8_t(mask);
        for (int i = 0; i < 127; ++i) {
            const int v1 = alaw_to_linear(uint8_t(i ^ mask));
            const int v2 = alaw_to_linear(uint8_t((i + 1) ^ mask));
            // For i = 0 the neighbours decode to 8 and 24, so v is 36 >> 3 = 4: slots 1 to 3 take
            // code 0xD5, and sample 16, at slot 4, already takes 0xD4.
            const int v = (v1 + v2 + 4) >> 3;  // halfway, in the table's units of four
            for (; j < v; ++j) {
                code[8192 - j] = uint8_t(i ^ (mask ^ 0x80));
                code[8192 + j] = uint8_t(i ^ mask);
            }
        }
        for (; j < 8192; ++j) {
            code[8192 - j] = uint8_t(127 ^ (mask ^ 0x80));
            code[8192 + j] = uint8_t(127 ^ mask);
        }
        // The mirrored loops stop at slot 1, while samples -32768 to -32765 land in slot 0.
        code[0] = code[1];
    }
};

const AlawTable& table()
{
    static const AlawTable t;
    return t;
}

}  // namespace

uint8_t AlawEncoder::Encode(int16_t sample)
{
    return table().code[(int(sample) + 32768) >> 2];
}

int AlawEncoder::Encode(const int16_t* samples, size_t n, uint8_t* out)
{
    const AlawTable& t = table();
    for (size_t i = 0; i < n; ++i)
        out[i] = t.code[(int(samples[i]) + 32768) >> 2];
    return int(n);
}

}  // namespace jtplay
