/*
 * Pins down how address texts are ordered, parsed and copied, and how a run of addresses is
 * planned within a subnet. The ordering cases run from single pairs up to every triple of a mixed
 * list, because a sort gives sound results only with a strict weak ordering. The planning cases
 * call plan() for a start address, a mask and a device count, check its result, and only after Ok
 * read addresses(). nextIPAddress is held to the same wrapping and skipping, with an empty text
 * where it has no address to give.
 */
#include "ModifyIPPlan.h"
#include "TableViewSortProxy.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <random>

TEST(AddressOrder, OrdersAddressesByValueNotText)
{
    EXPECT_TRUE(compareIPAddress("10.0.0.2", "10.0.0.10"));
    EXPECT_FALSE(compareIPAddress("10.0.0.10", "10.0.0.2"));
    EXPECT_TRUE(compareIPAddress("9.255.255.255", "10.0.0.0"));
    EXPECT_TRUE(compareIPAddress("192.168.001.009", "192.168.001.010"));
    EXPECT_FALSE(compareIPAddress("10.0.0.1", "10.0.0.1"));
}

TEST(AddressOrder, ParsesOnlyStrictDottedQuads)
{
    struct Case { const char* text; bool ok; uint32_t value; };
    const Case cases[] = {
        {"0.0.0.0", true, 0}, {"255.255.255.255", true, 0xffffffffu}, {"10.1.2.3", true, 0x0a010203u},
        {"01.2.3.4", false, 0}, {"256.1.1.1", false, 0}, {"1..2.3", false, 0}, {"1.2.3.4.5", false, 0},
        {" 1.2.3.4", false, 0}, {"1.2.3", false, 0}, {"1.2.3.", false, 0}, {"", false, 0}, {"N/A", false, 0},
        {"1.2.3.00", false, 0}, {"-1.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        const auto v = parseIPv4(QString::fromLatin1(c.text));
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // An empty result must not be dereferenced; a wrong acceptance or refusal has already been
        // reported by the check above.
        if (v && c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(parseIPv4(QString(300, QLatin1Char('1'))).has_value());
}

// Addresses first by value, then the texts that do not parse by text: a strict weak ordering.
TEST(AddressOrder, IsStrictWeakOrderingOverMixedTexts)
{
    const QStringList texts = {"10.0.0.1", "", "N/A", "10.0.0.1", "2.0.0.0", "01.2.3.4", "abc", "ABC",
                               "192.168.001.005", "255.255.255.255", "0.0.0.0", "1.2.3", " 1.2.3.4"};
    for (const QString& a : texts) {
        EXPECT_FALSE(compareIPAddress(a, a)) << a.toStdString();
        for (const QString& b : texts) {
            if (compareIPAddress(a, b)) {
                EXPECT_FALSE(compareIPAddress(b, a)) << a.toStdString() << " " << b.toStdString();
            }
            for (const QString& c : texts) {
                if (compareIPAddress(a, b) && compareIPAddress(b, c)) {
                    EXPECT_TRUE(compareIPAddress(a, c));
                }
                const bool eqAB = !compareIPAddress(a, b) && !compareIPAddress(b, a);
                const bool eqBC = !compareIPAddress(b, c) && !compareIPAddress(c, b);
                if (eqAB && eqBC) {
                    EXPECT_TRUE(!compareIPAddress(a, c) && !compareIPAddress(c, a));
                }
            }
        }
    }
    EXPECT_TRUE(compareIPAddress("10.0.0.1", "N/A"));
    EXPECT_FALSE(compareIPAddress("N/A", "10.0.0.1"));
}

TEST(AddressOrder, CopiesLatin1TextCutToCapacity)
{
    char buf[8];
    EXPECT_STREQ(QStringToChar("1.2.3.4", buf, sizeof buf), "1.2.3.4");
    EXPECT_STREQ(QStringToChar("123456789", buf, sizeof buf), "1234567");
    // Two UTF-8 bytes make one character, U+00E9, which is the single byte E9 in Latin-1.
    EXPECT_STREQ(QStringToChar(QString::fromUtf8("\xc3\xa9"), buf, sizeof buf), "\xe9");
}

TEST(ModifyIPPlan, CountsUpSkippingNetworkAndBroadcast)
{
    ModifyIPPlan p;
    ASSERT_EQ(p.plan("192.168.1.254", "255.255.255.0", 3), ModifyIPPlan::Result::Ok);
    // After 254 come 255 (broadcast) and 0 (network), both skipped, so the count goes on at 1.
    EXPECT_EQ(p.addresses(), QStringList({"192.168.1.254", "192.168.1.1", "192.168.1.2"}));
    ASSERT_EQ(p.plan("10.0.0.9", "255.255.255.0", 2), ModifyIPPlan::Result::Ok);
    EXPECT_EQ(p.addresses(), QStringList({"10.0.0.9", "10.0.0.10"}));
    // In a /16 the last part wraps inside itself; x.y.1.255 and x.y.1.0 are hosts there.
    ASSERT_EQ(p.plan("10.0.1.254", "255.255.0.0", 3), ModifyIPPlan::Result::Ok);
    EXPECT_EQ(p.addresses(), QStringList({"10.0.1.254", "10.0.1.255", "10.0.1.0"}));
    // A /28 counts inside its own block.
    ASSERT_EQ(p.plan("10.0.0.29", "255.255.255.240", 3), ModifyIPPlan::Result::Ok);
    // The mask leaves four host bits, so the block is 16 to 31: after 30, both 31 and 16 are
    // skipped and 17 follows.
    EXPECT_EQ(p.addresses(), QStringList({"10.0.0.29", "10.0.0.30", "10.0.0.17"}));
}

TEST(ModifyIPPlan, RefusesWhatCannotBeHandedOut)
{
    ModifyIPPlan p;
    EXPECT_EQ(p.plan("192.168.01.5", "255.255.255.0", 2), ModifyIPPlan::Result::BadAddress);
    EXPECT_EQ(p.plan("1.2.3", "255.255.255.0", 1), ModifyIPPlan::Result::BadAddress);
    EXPECT_EQ(p.plan("10.0.0.5", "255.0.255.0", 2), ModifyIPPlan::Result::BadMask);
    EXPECT_EQ(p.plan("10.0.0.5", "", 2), ModifyIPPlan::Result::BadMask);
    EXPECT_EQ(p.plan("10.0.0.255", "255.255.255.0", 1), ModifyIPPlan::Result::ReservedAddress);
    EXPECT_EQ(p.plan("10.0.0.0", "255.255.255.0", 1), ModifyIPPlan::Result::ReservedAddress);
    // This mask leaves two host addresses, one fewer than asked for.
    EXPECT_EQ(p.plan("10.0.0.1", "255.255.255.252", 3), ModifyIPPlan::Result::TooManyDevices);
    EXPECT_EQ(p.plan("10.0.0.1", "255.255.255.0", 255), ModifyIPPlan::Result::TooManyDevices);
    EXPECT_EQ(p.plan("10.0.0.1", "255.255.255.0", 254), ModifyIPPlan::Result::Ok);
    QStringList all = p.addresses();
    // removeDuplicates returns how many entries it removed, so zero means that all 254 hosts were
    // handed out once each.
    EXPECT_EQ(all.removeDuplicates(), 0);
    // An empty start address keeps every device's own address.
    ASSERT_EQ(p.plan("", "", 2), ModifyIPPlan::Result::Ok);
    EXPECT_EQ(p.addresses(), QStringList({"", ""}));
}

TEST(ModifyIPPlan, NextAddressOfTheSubnet)
{
    EXPECT_EQ(nextIPAddress("10.0.0.9", "255.255.255.0"), "10.0.0.10");
    EXPECT_EQ(nextIPAddress("192.168.1.254", "255.255.255.0"), "192.168.1.1");
    EXPECT_EQ(nextIPAddress("192.168.01.5", "255.255.255.0"), "");
    EXPECT_EQ(nextIPAddress("1.2.3.4 ", "255.255.255.0"), "");
    // A full mask leaves no other address in the subnet to move to.
    EXPECT_EQ(nextIPAddress("10.0.0.1", "255.255.255.255"), "");
}
