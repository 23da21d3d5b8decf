// The admission rule of tables that peers fill: a share per sender address, a cap for all.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "hl/net/sender_quota.h"

namespace {

hl::sender_address v4(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(9333);
  inet_pton(AF_INET, text, &a.sin_addr);
  return hl::sender_address::of(s, sizeof(sockaddr_in));
}

hl::sender_address v6(const char* text, uint16_t port = 3702) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return hl::sender_address::of(s, sizeof(sockaddr_in6));
}

TEST(SenderQuota, EachSenderFillsItsShareAndAllTogetherTheCap) {
  hl::sender_quota quota(3, 7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(quota.admit(v4("10.0.0.1")), i < 3) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(quota.admit(v4("10.0.0.2")));
  EXPECT_TRUE(quota.admit(v4("10.0.0.3")));
  // The cap is reached: a sender with room in its share is refused too.
  EXPECT_FALSE(quota.admit(v4("10.0.0.3")));
  EXPECT_FALSE(quota.admit(v6("fe80::1")));
  EXPECT_EQ(quota.admitted(), 7u);
  EXPECT_EQ(quota.refused(), 4u);
}

// A share belongs to an address: its ports, and an IPv4 sender heard on an IPv6 socket, are one
// sender; another address is another.
TEST(SenderQuota, ASenderIsItsAddress) {
  hl::sender_quota quota(2, 100);
  EXPECT_TRUE(quota.admit(v4("192.168.1.20")));
  EXPECT_TRUE(quota.admit(v6("::ffff:192.168.1.20", 5000)));
  EXPECT_FALSE(quota.admit(hl::sender_address::ipv4(inet_addr("192.168.1.20"))));
  EXPECT_TRUE(quota.admit(v6("fe80::20", 1)));
  EXPECT_TRUE(quota.admit(v6("fe80::20", 2)));
  EXPECT_FALSE(quota.admit(v6("fe80::20", 3)));
  EXPECT_TRUE(quota.admit(v6("fe80::21")));
  // What names no address of either family is one sender of its own.
  sockaddr_storage none{};
  EXPECT_TRUE(quota.admit(hl::sender_address::of(none, 0)));
  EXPECT_TRUE(quota.admit(hl::sender_address::of(none, 0)));
  EXPECT_FALSE(quota.admit(hl::sender_address::of(none, 0)));
}

// The default share takes a batch of 300 new devices that all answer from one factory address,
// and more, up to its last entry; one more from that address is refused, one from another
// address is not.
TEST(SenderQuota, TheDefaultShareTakesABatchOnOneAddress) {
  hl::sender_quota quota;
  for (size_t i = 0; i < 300; ++i) ASSERT_TRUE(quota.admit(v4("192.168.1.64"))) << i;
  for (size_t i = 300; i < hl::sender_quota::kPerSender; ++i) ASSERT_TRUE(quota.admit(v4("192.168.1.64"))) << i;
  EXPECT_FALSE(quota.admit(v4("192.168.1.64")));
  EXPECT_TRUE(quota.admit(v4("192.168.1.65")));
  EXPECT_EQ(quota.refused(), 1u);
}

// Whether a sender has room is asked without counting anything, and agrees with admit().
TEST(SenderQuota, RoomIsAskedWithoutCounting) {
  hl::sender_quota quota(2, 3);
  EXPECT_TRUE(quota.has_room(v4("10.0.0.1")));
  EXPECT_EQ(quota.admitted_from(v4("10.0.0.1")), 0u);
  EXPECT_TRUE(quota.admit(v4("10.0.0.1")));
  EXPECT_TRUE(quota.admit(v4("10.0.0.1")));
  EXPECT_EQ(quota.admitted_from(v4("10.0.0.1")), 2u);
  EXPECT_FALSE(quota.has_room(v4("10.0.0.1")));
  EXPECT_TRUE(quota.has_room(v4("10.0.0.2")));
  EXPECT_EQ(quota.refused(), 0u);
  EXPECT_EQ(quota.admitted(), 2u);
  EXPECT_TRUE(quota.admit(v4("10.0.0.2")));
  // The table is full: no sender has room.
  EXPECT_FALSE(quota.has_room(v4("10.0.0.3")));
  EXPECT_FALSE(quota.admit(v4("10.0.0.3")));
  EXPECT_EQ(quota.refused(), 1u);
  EXPECT_EQ(quota.admitted_from(v4("10.0.0.3")), 0u);
}

}  // namespace
