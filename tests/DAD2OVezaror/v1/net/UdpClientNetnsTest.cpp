// Pseudo-TCP channels carried by the v1 UDP client in batch receive mode, between a namespace
// pair, through a relay that delays, drops and reorders.
#include <gtest/gtest.h>

#include <NetBed.h>
#include <ptcp_io.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "sim/MuxWait.h"
#include "v0/concurrent_stops.h"
#include "udp/ImpairRelay.h"
#include "v1/net/client_net_udp.h"

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_ptcp;

namespace {

// One path: the UDP client hands received records to a multiplexer in batches and sends its
// datagrams; it learns its peer from the first datagram when it has none.
class Carrier : public wz_p2p_v1::client_net_udp {
 public:
  explicit Carrier(wz_p2p_v1::io_context& io) : client_net(io, "did", "carrier", {}, 0, false) {}
  int handle_net_status(uint32_t) override { return 0; }
  std::shared_ptr<ptcp_io> mux;
  std::mutex m;
  std::map<uint32_t, uint64_t> got, bad;
  std::map<uint32_t, int> opened;
  uint64_t records = 0, calls = 0;

  void make_mux() {
    mux = std::make_shared<ptcp_io>(ctx(), 1492, [this](uint32_t c, ptcp_state s) { on_state(c, s); }, nullptr,
                                    false, 0, false);
    std::weak_ptr<Carrier> weak = std::static_pointer_cast<Carrier>(shared_from_this());
    mux->_send_cb = [weak](const hl::shared_buffer& d, send_complete_type) {
      auto self = weak.lock();
      if (!self || d.empty()) return;
      wz_p2p_v1::buffer b;
      if (b.append(d.data(), d.size()) == 0) self->send_in_loop(std::move(b));
    };
  }
  uint64_t total(uint32_t c) {
    std::lock_guard<std::mutex> l(m);
    return got[c];
  }

 protected:
  int packer(wz_p2p_v1::buffer&) override { return 0; }
  int packer_heart_beat(wz_p2p_v1::buffer&) override { return 0; }
  int unpacker_buffers(wz_p2p_v1::buffer& b, bool& activity) override {
    std::vector<std::pair<const uint8_t*, size_t>> batch;
    size_t off = 0;
    const uint8_t* p = b.peek();
    while (b.readable_bytes() - off >= 44) {
      uint32_t n = 0;
      std::memcpy(&n, p + off + 40, 4);
      if (b.readable_bytes() - off - 44 < n) return -1;
      if (remote_endpoint_.port() == 0) {
        sockaddr_in sa{};
        std::memcpy(&sa, p + off + 12, sizeof sa);
        remote_endpoint_ = udp::endpoint(boost::asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
      }
      batch.emplace_back(p + off + 44, n);
      off += 44 + n;
    }
    ++calls;
    records += batch.size();
    if (mux) mux->notify_packet(batch);
    (void)b.update_read_index(off);
    activity = true;
    return 0;
  }

 private:
  void on_state(uint32_t conv, ptcp_state s) {
    std::lock_guard<std::mutex> l(m);
    if (s == ptcp_state::OPENED) ++opened[conv];
    if (s != ptcp_state::READABLE) return;
    ptcpsim::read_checked(*mux, conv, got[conv], bad[conv]);
  }
};

struct Loop {
  wz_p2p_v1::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.ctx.get_executor()};
  std::thread t{[this] { io.ctx.run(); }};
  ~Loop() { join(); }
  // Ends the thread; the context stays for the objects whose timers and sockets it still holds.
  void join() {
    work.reset();
    io.ctx.stop();
    if (t.joinable()) t.join();
  }
  template <class F>
  auto call(F f) -> decltype(f()) {
    return v0test::run_on(io.ctx, std::move(f));
  }
};

}  // namespace

TEST(V1UdpClientNetns, CarriesChannelsEndToEndThroughALossyRelay) {
  std::string why;
  if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  netbed::NetBed bed;
  if (!bed.ok()) GTEST_SKIP() << bed.error();

  std::unique_ptr<Loop> dev_loop, tool_loop;
  std::shared_ptr<Carrier> dev, tool;
  std::unique_ptr<ptcpnet::ImpairRelay> relay;
  {
    auto g = bed.enterDevice();
    ASSERT_TRUE(g.ok());
    dev_loop = std::make_unique<Loop>();  // its thread, and the sockets it opens, live here
    dev = std::make_shared<Carrier>(dev_loop->io);
    dev->batch_receive_ = true;
    dev->recv_low_mark_ = 1536;
    dev->recv_growth_ = 1536;
    dev->local_endpoint_ = udp::endpoint(make_address(bed.deviceAddr()), 0);
    const uint16_t port = dev->udp_bind_first(0);
    ASSERT_NE(port, 0);
    relay = std::make_unique<ptcpnet::ImpairRelay>(udp::endpoint(make_address(bed.deviceAddr()), 0),
                                                   udp::endpoint(make_address(bed.deviceAddr()), port),
                                                   ptcpnet::ImpairConfig{15, 0.03, 0.05, 99});
  }
  {
    auto g = bed.enterTool();
    ASSERT_TRUE(g.ok());
    tool_loop = std::make_unique<Loop>();
    tool = std::make_shared<Carrier>(tool_loop->io);
    tool->batch_receive_ = true;
    tool->recv_low_mark_ = 1536;
    tool->recv_growth_ = 1536;
    tool->local_endpoint_ = udp::endpoint(make_address(bed.toolAddr()), 0);
    tool->remote_endpoint_ = udp::endpoint(make_address(bed.deviceAddr()), relay->front_port());
  }
  dev_loop->call([&] {
    dev->make_mux();
    return 0;
  });
  tool_loop->call([&] {
    tool->make_mux();
    return 0;
  });
  dev->start("test", 0);
  tool->start("test", 0);

  constexpr uint32_t kChannels = 3;
  constexpr uint64_t kBytes = 150000;
  std::vector<std::vector<uint8_t>> data(kChannels);
  for (uint32_t c = 0; c < kChannels; ++c) {
    data[c].resize(kBytes);
    for (uint64_t i = 0; i < kBytes; ++i) data[c][i] = ptcpsim::stream_byte(i, 20 + c);
  }
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tool_loop->call([&] { return tool->status(); }) != wz_p2p_v1::success &&
         std::chrono::steady_clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint32_t c = 0; c < kChannels; ++c) {
    ASSERT_EQ(tool_loop->call([&] { return tool->mux->new_ptcp(20 + c); }), 20 + c);
    ASSERT_GE(tool_loop->call([&] { return tool->mux->send(20 + c, data[c].data(), kBytes); }), 0);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto done = [&] {
    for (uint32_t c = 0; c < kChannels; ++c)
      if (dev->total(20 + c) != kBytes) return false;
    return true;
  };
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  tool_loop->call([&] {
    tool->mux->stop(true);
    tool->stop("test end", {}, 0, true);
    return 0;
  });
  dev_loop->call([&] {
    dev->mux->stop(true);
    dev->stop("test end", {}, 0, true);
    return 0;
  });
  tool_loop->join();
  dev_loop->join();
  for (uint32_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(dev->got[20 + c], kBytes) << c;
    EXPECT_EQ(dev->bad[20 + c], 0u) << c;
    EXPECT_EQ(dev->opened[20 + c], 1) << c;
  }
  EXPECT_GT(dev->records, dev->calls) << "bursts arrive as batches of records";
  EXPECT_GT(relay->dropped(), 0u);
  EXPECT_EQ(tool->last_stop(), "") << "no failure stopped the path";
}

namespace {
class Quiet : public wz_p2p_v1::client_net_udp {
 public:
  explicit Quiet(wz_p2p_v1::io_context& io) : client_net(io, "did", "quiet", {}, 0, false) {}
  int handle_net_status(uint32_t) override { return 0; }
  int packer(wz_p2p_v1::buffer&) override { return 0; }
  int packer_heart_beat(wz_p2p_v1::buffer&) override { return 0; }
};
}  // namespace

// Broadcast and multicast set-up only (nothing is sent), inside the bed all the same.
TEST(V1UdpClientNetns, BroadcastHostAndMulticastRemoteSetTheirOptions) {
  std::string why;
  if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  netbed::NetBed bed;
  if (!bed.ok()) GTEST_SKIP() << bed.error();
  auto g = bed.enterTool();
  ASSERT_TRUE(g.ok());
  Loop loop;
  auto b = std::make_shared<Quiet>(loop.io);
  b->host_ = "255.255.255.255";
  b->remote_endpoint_ = udp::endpoint(make_address("255.255.255.255"), 9);
  b->local_endpoint_ = udp::endpoint(make_address(bed.toolAddr()), 0);
  b->start("test", 0);
  auto m = std::make_shared<Quiet>(loop.io);
  m->remote_endpoint_ = udp::endpoint(make_address("239.1.2.3"), 9);
  m->local_endpoint_ = udp::endpoint(make_address(bed.toolAddr()), 0);
  m->start("test", 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end &&
         !(loop.call([&] { return b->status() == wz_p2p_v1::success && m->status() == wz_p2p_v1::success; })))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.call([&] {
    boost::asio::socket_base::broadcast bc;
    b->socket().get_option(bc);
    EXPECT_TRUE(bc.value());
    boost::asio::ip::multicast::enable_loopback lb(true);
    m->socket().get_option(lb);
    EXPECT_FALSE(lb.value());
    EXPECT_EQ(m->last_stop(), "");
    b->stop("test", {}, 0, true);
    m->stop("test", {}, 0, true);
    return 0;
  });
}
