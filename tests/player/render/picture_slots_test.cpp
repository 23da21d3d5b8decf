/*
 * Checks the numbered picture slots: uploads take the lowest free number from 1 to 23, and a
 * decoder passed in turns the data into an image.
 */
#include "PictureSlots.h"

#include <gtest/gtest.h>

namespace {

// Decodes any data starting with 'P' into a 1x1 picture; the rest is "not a picture".
bool FakeDecoder(const uint8_t* data, int32_t length, jtplay::SlotImage& out) {
    // The length is tested first, so empty data is not read.
    if (length < 1 || data[0] != 'P')
        return false;
    out.block.reset(new uint8_t[4]{1, 2, 3, 4});
    out.pixels = out.block.get();
    out.width = out.height = 1;
    out.stride = 4;
    out.has_alpha = true;
    return true;
}

TEST(PictureSlots, TakesLowestFreeSlotAndRefusesTheTwentyFourth) {
    jtplay::PictureSlots s(FakeDecoder);
    for (int i = 1; i <= 23; ++i)
        ASSERT_EQ(s.Upload("P", 1), i);
    EXPECT_EQ(s.Upload("P", 1), -1);
    EXPECT_EQ(s.Delete(7), 0);
    // The gap left by 7 is filled again.
    EXPECT_EQ(s.Upload("P", 1), 7);
}

TEST(PictureSlots, UndecodableDataIsKeptWithoutImage) {
    jtplay::PictureSlots s(FakeDecoder);
    ASSERT_EQ(s.Upload("xyz", 3), 1);
    // A failed decode still occupies the slot, so the next upload gets 2.
    EXPECT_TRUE(s.Used(1));
    EXPECT_EQ(s.Image(1), nullptr);
    ASSERT_EQ(s.Upload("P", 1), 2);
    ASSERT_NE(s.Image(2), nullptr);
    EXPECT_EQ(s.Image(2)->pixels[2], 3);
}

TEST(PictureSlots, DeleteOfAnyNumberAnswersZero) {
    jtplay::PictureSlots s(FakeDecoder);
    EXPECT_EQ(s.Delete(0), 0);
    // Numbers outside 1 to 23 also answer 0, so the result doesn't tell whether a picture was
    // there.
    EXPECT_EQ(s.Delete(24), 0);
    EXPECT_EQ(s.Delete(-3), 0);
    EXPECT_EQ(s.Upload(nullptr, 4), -1);
    EXPECT_EQ(s.Upload("P", 0), -1);
}

TEST(PictureSlots, MoveEmptiesTheSource) {
    jtplay::PictureSlots a(FakeDecoder), b(FakeDecoder);
    ASSERT_EQ(a.Upload("P", 1), 1);
    a.MoveTo(b);
    EXPECT_FALSE(a.Used(1));
    EXPECT_TRUE(b.Used(1));
    EXPECT_NE(b.Image(1), nullptr);
    // The source stays usable and counts from 1 again.
    EXPECT_EQ(a.Upload("P", 1), 1);
}

}  // namespace
