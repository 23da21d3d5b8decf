// MurmurHash3_x86_32 against the published verification vectors.
#include "hl/murmur3.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct vector_case {
    std::string data;
    uint32_t seed;
    uint32_t hash;
};

TEST(Murmur3, PublishedVectors)
{
    // Inputs made of zero bytes are built with an explicit length, because a plain literal would
    // end at the first zero. The rows from !Ce\x87 down to ! cover one full four-byte block and
    // then tails of three, two and one bytes.
    const vector_case cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7u},
        {"", 0xffffffffu, 0x81F16F39u},
        {std::string("\xff\xff\xff\xff", 4), 0, 0x76293B50u},
        {"!Ce\x87", 0, 0xF55B516Bu},
        {"!Ce\x87", 0x5082EDEEu, 0x2362F9DEu},
        {"!Ce", 0, 0x7E4A8634u},
        {"!C", 0, 0xA0F7B07Au},
        {"!", 0, 0x72661CF4u},
        {std::string(4, '\0'), 0, 0x2362F9DEu},
        {std::string(3, '\0'), 0, 0x85F0B427u},
        {std::string(2, '\0'), 0, 0x30F4C306u},
        {std::string(1, '\0'), 0, 0x514E28B7u},
        {"Hello, world!", 1234, 0xFAF6CDB3u},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28cu, 0x2FA826CDu},
        {"aaaa", 0x9747b28cu, 0x5A97808Au},
        {"abc", 0, 0xB3DD93FAu},
    };
    // The length is passed separately, so zero bytes are hashed too.
    for (const auto& c : cases)
        EXPECT_EQ(hl::murmur3_x86_32(c.data.data(), c.data.size(), c.seed), c.hash) << c.data << " seed " << c.seed;
}

}  // namespace
