/*
 * Checks the table of 36 overlay texts, each with an in-use flag kept apart from its record. Set
 * fills a slot and raises the flag, Remove lowers it, and GetAll copies records and flags out
 * together.
 */
#include "OsdTable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

__osd_info_t Osd(const char* text, int left) {
    __osd_info_t o{};
    std::strcpy(o.font_name, "Open Sans");
    o.font_size = 12;
    o.left = left;
    std::strcpy(o.text, text);
    return o;
}

// The pair holds an index and the answer that both Set and Remove must give for it.
class OsdIndex : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(OsdIndex, SetAndRemoveCheckTheRange) {
    jtplay::OsdTable t;
    EXPECT_EQ(t.Set(GetParam().first, Osd("x", 1)), GetParam().second);
    EXPECT_EQ(t.Remove(GetParam().first), GetParam().second);
    EXPECT_EQ(t.AnyInUse(), false);
}

// Both sides of each bound: 0 and 35 are valid, -1 and 36 are not.
INSTANTIATE_TEST_SUITE_P(Indices, OsdIndex,
                         ::testing::Values(std::make_pair(0, 0), std::make_pair(35, 0), std::make_pair(36, -1),
                                           std::make_pair(-1, -1)));

TEST(OsdTable, OutOfRangeChangesNothing) {
    jtplay::OsdTable t;
    ASSERT_EQ(t.Set(36, Osd("x", 1)), -1);
    // GetAll fills all 36 entries, so both arrays need that size.
    __osd_info_t all[36];
    bool flags[36];
    t.GetAll(all, flags);
    for (int i = 0; i < 36; ++i) {
        EXPECT_FALSE(flags[i]);
        EXPECT_EQ(all[i].text[0], '\0');
    }
}

TEST(OsdTable, RemoveKeepsRecordAndGetAllCopiesEverySlot) {
    jtplay::OsdTable t;
    ASSERT_EQ(t.Set(3, Osd("three", 30)), 0);
    ASSERT_EQ(t.Set(35, Osd("last", 350)), 0);
    ASSERT_EQ(t.Remove(3), 0);
    __osd_info_t all[36];
    bool flags[36];
    t.GetAll(all, flags);
    EXPECT_FALSE(flags[3]);
    // Remove clears the flag and leaves the text, so readers must go by the flag.
    EXPECT_STREQ(all[3].text, "three");
    EXPECT_TRUE(flags[35]);
    EXPECT_EQ(all[35].left, 350);
    EXPECT_TRUE(t.AnyInUse());
}

TEST(OsdTable, UnterminatedTextIsCutInsideTheRecord) {
    jtplay::OsdTable t;
    __osd_info_t o = Osd("", 0);
    // Fills the fields to the last byte with no terminator; the table has to put one there, which
    // costs one character.
    std::memset(o.text, 'a', sizeof o.text);
    std::memset(o.font_name, 'f', sizeof o.font_name);
    ASSERT_EQ(t.Set(0, o), 0);
    EXPECT_EQ(std::strlen(t.Slot(0).text), sizeof o.text - 1);
    EXPECT_EQ(std::strlen(t.Slot(0).font_name), sizeof o.font_name - 1);
}

}  // namespace
