// The end of a reset that found unread data, for an engine of either version: the engine stays
// established and passively shut until its reader has taken the `unread` bytes; the read that
// finds nothing more closes it as a passive close.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace ptcpsim {

template <class N>
void expect_drain_then_close(N& node, int unread) {
  using Tcp = std::decay_t<decltype(node.tcp())>;
  EXPECT_EQ(node.tcp().state(), Tcp::TCP_ESTABLISHED);
  EXPECT_EQ(node.tcp().shutdown(), Tcp::SD_PASSIVE);
  std::vector<uint8_t> buf(static_cast<size_t>(unread) + 64);
  const auto len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(node.tcp().Recv(buf.data(), len), unread);
  EXPECT_EQ(node.closed(), 0);
  EXPECT_EQ(node.tcp().Recv(buf.data(), len), 0);
  EXPECT_EQ(node.closed(), 1);
  EXPECT_EQ(node.tcp().last_close(), Tcp::CT_PCLS);
}

}  // namespace ptcpsim
