// The line of datagrams waiting for a parse: the sender charged least goes next, a late sender
// starts level, the cap drops from the sender holding the most.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hl/net/sender_fair_queue.h"

namespace fair_queue_test {
namespace {

using namespace std::chrono_literals;

hl::sender_address address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return hl::sender_address::ipv4(a.s_addr);
}

const std::map<std::string, hl::sender_address> kSenders = {
    {"A", address("10.0.0.1")}, {"B", address("10.0.0.2")}, {"C", address("10.0.0.3")}, {"D", address("10.0.0.4")}};

std::string nameOf(const hl::sender_address& a) {
  for (const auto& [name, address] : kSenders)
    if (address == a) return name;
  return "?";
}

// Pops everything, charging each step what `costOf` gives its sender; the datagrams in the
// order they came out.
std::vector<std::string> serveAll(hl::sender_fair_queue& q, const std::map<std::string, std::chrono::microseconds>& costOf,
                                  size_t limit = 1000) {
  std::vector<std::string> out;
  while (out.size() < limit) {
    auto next = q.pop();
    if (!next) break;
    out.push_back(next->data);
    q.charge(next->from, costOf.at(nameOf(next->from)));
  }
  return out;
}

void push(hl::sender_fair_queue& q, const std::string& sender, int count, size_t size = 1) {
  for (int i = 0; i < count; ++i) {
    std::string data = sender + std::to_string(i);
    data.resize(std::max(size, data.size()), '.');
    EXPECT_EQ(q.push(kSenders.at(sender), data), 0u) << sender << i;
  }
}

// Only the name of each datagram (its sender and number), without the padding.
std::vector<std::string> names(std::vector<std::string> served) {
  for (auto& d : served) d = d.substr(0, d.find('.'));
  return served;
}

TEST(SenderFairQueue, ASenderOfCostlyDatagramsDelaysTheOthersByOneStepAtMost) {
  hl::sender_fair_queue q(1 << 20);
  push(q, "A", 5);
  push(q, "B", 2);
  push(q, "C", 1);
  const auto order = serveAll(q, {{"A", 5000us}, {"B", 100us}, {"C", 100us}});
  EXPECT_EQ(order, (std::vector<std::string>{"A0", "B0", "C0", "B1", "A1", "A2", "A3", "A4"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(SenderFairQueue, SendersOfEqualCostTakeTurnsEachInItsOwnOrder) {
  hl::sender_fair_queue q(1 << 20);
  push(q, "A", 3);
  push(q, "B", 3);
  EXPECT_EQ(serveAll(q, {{"A", 1000us}, {"B", 1000us}}), (std::vector<std::string>{"A0", "B0", "A1", "B1", "A2", "B2"}));
}

// A sender that has had the line to itself for a while keeps its turns once another comes: the
// newcomer is not served all it has first.
TEST(SenderFairQueue, ALateSenderStartsLevelWithTheOthers) {
  hl::sender_fair_queue q(1 << 20);
  push(q, "A", 100);
  EXPECT_EQ(serveAll(q, {{"A", 1000us}}, 50).size(), 50u);
  push(q, "B", 10);
  const auto order = serveAll(q, {{"A", 1000us}, {"B", 1000us}}, 20);
  ASSERT_EQ(order.size(), 20u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i][0], i % 2 == 0 ? 'B' : 'A') << i;
}

TEST(SenderFairQueue, TheCapDropsTheNewestOfTheSenderHoldingTheMost) {
  hl::sender_fair_queue q(1000);
  push(q, "A", 8, 100);
  push(q, "B", 1, 100);
  push(q, "C", 1, 100);
  EXPECT_EQ(q.bytes(), 1000u);
  // Full: D's datagram stays, A's newest goes.
  EXPECT_EQ(q.push(kSenders.at("D"), std::string(100, 'D')), 1u);
  EXPECT_EQ(q.bytes(), 1000u);
  // A larger one from D takes as many of A's as it needs.
  EXPECT_EQ(q.push(kSenders.at("D"), std::string(250, 'D')), 3u);
  EXPECT_EQ(q.bytes(), 950u);
  // D would now hold as much as A: its own datagram goes.
  EXPECT_EQ(q.push(kSenders.at("D"), std::string(100, 'D')), 1u);
  // What was dropped is gone; everything else comes out, each sender's in order.
  const auto order = names(serveAll(q, {{"A", 1us}, {"B", 1us}, {"C", 1us}, {"D", 1us}}));
  std::vector<std::string> fromA;
  for (const auto& n : order)
    if (n[0] == 'A') fromA.push_back(n);
  EXPECT_EQ(fromA, (std::vector<std::string>{"A0", "A1", "A2", "A3"}));
  EXPECT_EQ(order.size(), 8u);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(SenderFairQueue, ASenderAloneFillsTheCapAndNoMore) {
  hl::sender_fair_queue q(1000);
  push(q, "A", 10, 100);
  EXPECT_EQ(q.push(kSenders.at("A"), std::string(100, 'A')), 1u);
  EXPECT_EQ(q.push(kSenders.at("B"), std::string(2000, 'B')), 1u) << "larger than the cap";
  EXPECT_EQ(q.bytes(), 1000u);
  EXPECT_EQ(serveAll(q, {{"A", 1us}}).size(), 10u);
}

// The table of senders has a cap too; a sender whose line emptied and that was charged no more
// than the others leaves it, making room.
TEST(SenderFairQueue, SendersPastTheTableAreRefusedUntilOthersLeave) {
  hl::sender_fair_queue q(1 << 20, 3);
  push(q, "A", 1);
  push(q, "B", 1);
  push(q, "C", 1);
  EXPECT_EQ(q.push(kSenders.at("D"), "D0"), 1u);
  EXPECT_EQ(serveAll(q, {{"A", 0us}, {"B", 0us}, {"C", 0us}}).size(), 3u);
  EXPECT_EQ(q.push(kSenders.at("D"), "D0"), 0u);
  EXPECT_EQ(q.pop()->data, "D0");
}

}  // namespace
}  // namespace fair_queue_test
