// Two v0 multiplexers over real UDP sockets on loopback, through the relay that delays, drops and
// reorders: channels open by the connect handshake and carry their streams both ways whole.
#include <gtest/gtest.h>
#include <v0/ptcp/ptcp_io.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>

#include "sim/PtcpSim.h"
#include "udp/ImpairRelay.h"

using boost::asio::ip::udp;
using namespace wz_ptcp_v0;

namespace {

// One end of the path: a UDP socket whose datagrams feed the multiplexer, and whose readable
// channels are drained and checked against the test stream.
struct End {
  udp::socket sock;
  udp::endpoint peer, from;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  std::shared_ptr<ptcp_io> mux;
  std::map<uint32_t, uint64_t> got, bad;
  std::map<uint32_t, int> opened, writeable;
  uint64_t send_errors = 0;
  bool learn_peer;

  End(boost::asio::io_context& io, bool learn) : sock(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), learn_peer(learn) {
    mux = std::make_shared<ptcp_io>(
        io, 1400,
        [this](const hl::shared_buffer& d, send_complete_type, bool) {
          boost::system::error_code ec;
          sock.send_to(boost::asio::buffer(d.data(), d.size()), peer, 0, ec);
          if (ec) ++send_errors;
        },
        [this](uint32_t c, ptcp_state s) { on(c, s); }, false, 0);
    receive();
  }
  void receive() {
    sock.async_receive_from(boost::asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      if (learn_peer) peer = from;
      mux->notify_packet({{buf.data(), n}});
      receive();
    });
  }
  void on(uint32_t c, ptcp_state s) {
    if (s == ptcp_state::OPENED) ++opened[c];
    if (s == ptcp_state::WRITEABLE) ++writeable[c];
    if (s != ptcp_state::READABLE) return;
    uint8_t b[8192];
    int r;
    while ((r = mux->get_data(c, b, sizeof b)) > 0) {
      for (int i = 0; i < r; ++i)
        if (b[i] != ptcpsim::stream_byte(got[c] + static_cast<uint64_t>(i), c)) ++bad[c];
      got[c] += static_cast<uint64_t>(r);
    }
  }
};

std::vector<uint8_t> stream(size_t n, uint32_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = ptcpsim::stream_byte(i, salt);
  return v;
}

}  // namespace

TEST(PtcpV0Udp, ChannelsCarryStreamsBothWaysThroughALossyRelay) {
  boost::asio::io_context io;
  End a(io, false), b(io, true);
  ptcpnet::ImpairConfig cfg;
  cfg.one_way_ms = 5;
  cfg.loss = 0.05;
  cfg.reorder = 0.05;
  cfg.seed = 60;
  ptcpnet::ImpairRelay relay(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), b.sock.local_endpoint(), cfg);
  a.peer = udp::endpoint(boost::asio::ip::address_v4::loopback(), relay.front_port());

  constexpr int kChannels = 3;
  constexpr size_t kLen = 120000;
  std::vector<uint32_t> convs;
  std::map<uint32_t, std::vector<uint8_t>> up, down;
  for (int i = 0; i < kChannels; ++i) {
    const int64_t c = a.mux->new_ptcp(0);
    ASSERT_GT(c, 0);
    convs.push_back(static_cast<uint32_t>(c));
    ASSERT_EQ(a.mux->connect(static_cast<uint32_t>(c)), 0);
  }
  bool started = false;
  auto all = [&](std::map<uint32_t, uint64_t>& got) {
    for (uint32_t c : convs)
      if (got[c] != kLen) return false;
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end && !(all(a.got) && all(b.got))) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    if (!started) {
      bool open = true;
      for (uint32_t c : convs) open = open && a.opened[c] == 1 && b.opened[c] == 1;
      if (!open) continue;
      started = true;
      for (uint32_t c : convs) {
        up[c] = stream(kLen, c);
        down[c] = stream(kLen, c);
        ASSERT_GE(a.mux->send(c, up[c].data(), kLen), 0);
        ASSERT_GE(b.mux->send(c, down[c].data(), kLen), 0);
      }
    }
  }
  ASSERT_TRUE(started) << "the handshakes did not complete";
  for (uint32_t c : convs) {
    EXPECT_EQ(b.got[c], kLen) << c;
    EXPECT_EQ(a.got[c], kLen) << c;
    EXPECT_EQ(a.bad[c] + b.bad[c], 0u) << c;
    EXPECT_EQ(a.writeable[c], 1) << c;
    EXPECT_EQ(b.writeable[c], 1) << c;
  }
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(a.send_errors + b.send_errors, 0u);
  a.mux->stop(true);
  b.mux->stop(true);
}
