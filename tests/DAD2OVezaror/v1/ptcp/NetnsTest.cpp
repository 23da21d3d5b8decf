// Channels over real UDP sockets in a namespace pair, through a relay that delays, drops and
// reorders (the kernel here has no netem).
#include <gtest/gtest.h>

#include <NetBed.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "sim/MuxWait.h"
#include "udp/ImpairRelay.h"
#include "udp/UdpMux.h"

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_ptcp;

namespace {

// Reads every readable channel of a multiplexer on its I/O thread and checks the bytes.
struct Reader {
  // Null until both multiplexers exist; on() ignores readable events while it is.
  ptcpnet::UdpMux* mux = nullptr;
  std::mutex m;
  std::map<uint32_t, uint64_t> got;
  std::map<uint32_t, uint64_t> bad;
  std::map<uint32_t, int> opened, closed;
  // Each readable event drains the channel completely, because read_checked loops until get_data
  // returns nothing more. The lock is held across the whole drain, so total() sees the count
  // before or after it, not midway.
  void on(uint32_t conv, ptcp_state s) {
    std::lock_guard<std::mutex> l(m);
    if (s == ptcp_state::OPENED) ++opened[conv];
    if (s == ptcp_state::CLOSED) ++closed[conv];
    if (s != ptcp_state::READABLE || !mux) return;
    ptcpsim::read_checked(*mux->mux(), conv, got[conv], bad[conv]);
  }
  // A channel not seen yet gets a fresh zero entry, so polling before the first byte gives 0.
  uint64_t total(uint32_t conv) {
    std::lock_guard<std::mutex> l(m);
    return got[conv];
  }
};

}  // namespace

TEST(PtcpNetns, ChannelsCarryStreamsThroughALossyDelayingRelay) {
  std::string why;
  if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  netbed::NetBed bed;
  if (!bed.ok()) GTEST_SKIP() << bed.error();

  // Declared before the multiplexers, so destroyed after them: the callbacks hold the readers by
  // reference, and a failed ASSERT leaves the test early.
  Reader dev_reader, tool_reader;
  std::unique_ptr<ptcpnet::UdpMux> dev, tool;
  std::unique_ptr<ptcpnet::ImpairRelay> relay;
  {
    // The guard must be alive while the sockets are made, since a Linux socket stays in the
    // network namespace it was created in.
    auto g = bed.enterDevice();
    ASSERT_TRUE(g.ok());
    dev = std::make_unique<ptcpnet::UdpMux>(udp::endpoint(make_address(bed.deviceAddr()), 0),
                                            [&](uint32_t c, ptcp_state s) { dev_reader.on(c, s); });
    relay = std::make_unique<ptcpnet::ImpairRelay>(udp::endpoint(make_address(bed.deviceAddr()), 0),
                                                   udp::endpoint(make_address(bed.deviceAddr()), dev->port()),
                                                   ptcpnet::ImpairConfig{10, 0.05, 0.05, 57});
  }
  {
    auto g = bed.enterTool();
    ASSERT_TRUE(g.ok());
    tool = std::make_unique<ptcpnet::UdpMux>(udp::endpoint(make_address(bed.toolAddr()), 0),
                                             [&](uint32_t c, ptcp_state s) { tool_reader.on(c, s); });
  }
  dev_reader.mux = dev.get();
  tool_reader.mux = tool.get();
  // The peer is the relay's front port, not the device's own port; otherwise the traffic would
  // pass by the relay.
  tool->set_peer(udp::endpoint(make_address(bed.deviceAddr()), relay->front_port()));

  constexpr uint32_t kChannels = 4;
  constexpr uint64_t kBytes = 200000;
  std::vector<std::vector<uint8_t>> data(kChannels);
  for (uint32_t c = 0; c < kChannels; ++c) {
    data[c].resize(kBytes);
    // The salt is the channel number, as read_checked expects. Since position and salt are added,
    // byte 0 of channel 11 equals byte 1 of channel 10, so channels differ by a shift.
    for (uint64_t i = 0; i < kBytes; ++i) data[c][i] = ptcpsim::stream_byte(i, 10 + c);
    const int64_t conv = tool->call([&] { return tool->mux()->new_ptcp(10 + c); });
    ASSERT_EQ(conv, 10 + c);
    const int r = tool->call([&] { return tool->mux()->send(10 + c, data[c].data(), kBytes); });
    // Only a negative result fails here; whether all 200000 bytes got through is judged by
    // all_there.
    ASSERT_GE(r, 0);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_there = [&] {
    for (uint32_t c = 0; c < kChannels; ++c)
      if (dev_reader.total(10 + c) != kBytes) return false;
    return true;
  };
  // The device answers on channel 10 once it is open, so bytes flow both ways.
  std::vector<uint8_t> back(50000);
  for (uint64_t i = 0; i < back.size(); ++i) back[i] = ptcpsim::stream_byte(i, 10);
  bool answered = false;
  while (std::chrono::steady_clock::now() < end && !(all_there() && tool_reader.total(10) == back.size())) {
    // The device never creates channel 10 itself, so it waits for the first bytes. A negative send
    // leaves `answered` false and is tried again after 20 ms.
    if (!answered && dev_reader.total(10) > 0) {
      answered = dev->call([&] { return dev->mux()->send(10, back.data(), static_cast<int32_t>(back.size())); }) >= 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read now, because the device multiplexer is destroyed two lines on.
  const uint64_t batches = dev->batches(), datagrams = dev->datagrams();
  tool.reset();  // both I/O threads end before the readers' figures are looked at
  dev.reset();
  for (uint32_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(dev_reader.total(10 + c), kBytes) << c;
    EXPECT_EQ(dev_reader.bad[10 + c], 0u) << c;
    EXPECT_EQ(dev_reader.opened[10 + c], 1) << "passive open once";
  }
  EXPECT_EQ(tool_reader.total(10), back.size());
  EXPECT_EQ(tool_reader.bad[10], 0u);
  EXPECT_GT(relay->dropped(), 0u);
  // More datagrams than batches means at least one batch held two or more.
  EXPECT_GT(datagrams, batches) << "bursts arrive as batches";
  relay.reset();
}
