// Two v0 multiplexers over real UDP sockets on loopback, through the relay that delays, drops and
// reorders: channels open by the connect handshake and carry their streams both ways whole. A peer
// that opens many channels nobody uses is held to the cap of such channels.
#include <gtest/gtest.h>
#include <v0/ptcp/ptcp_io.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "sim/MuxWait.h"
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
  std::map<uint32_t, int> opened, writeable, closed;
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
    if (s == ptcp_state::CLOSED) ++closed[c];
    if (s != ptcp_state::READABLE) return;
    ptcpsim::read_checked(*mux, c, got[c], bad[c]);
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

// The peer opens more channels than the cap of unused passive ones: the client keeps the cap and
// resets the rest (the peer sees those close), whatever the peer keeps trying. A peer channel the
// client has read from is its own and frees a place; a channel the client opens carries its
// streams as before.
TEST(PtcpV0Udp, PeerOpenedChannelsNobodyUsesAreCappedAndLocalChannelsStillWork) {
  boost::asio::io_context io;
  End client(io, false), dev(io, false);
  client.peer = dev.sock.local_endpoint();
  dev.peer = client.sock.local_endpoint();
  const size_t cap = ptcp_io::kMaxUnclaimedPassive;
  ASSERT_EQ(cap, wz_ptcp::kMaxUnclaimedPassive) << "one cap for both multiplexers";

  std::vector<uint32_t> opens;  // every channel the device opened, in order
  // Opens n more device channels and waits until each is open or closed on the device.
  auto open_more = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<uint32_t>(5000 + opens.size());
      EXPECT_EQ(dev.mux->new_ptcp(c), c);
      EXPECT_EQ(dev.mux->connect(c), 0);
      opens.push_back(c);
    }
    ptcpsim::run_io_until(io, [&] {
      for (uint32_t c : opens)
        if (dev.opened[c] + dev.closed[c] == 0) return false;
      return true;
    }, std::chrono::seconds(30));
  };
  // Each device channel is either held by the client and open on both ends, or reset.
  auto held_or_reset = [&] {
    std::set<uint32_t> held;
    for (uint32_t c : opens) {
      if (client.mux->channel(c)) {
        held.insert(c);
        EXPECT_EQ(dev.opened[c], 1) << c;
        EXPECT_EQ(dev.closed[c], 0) << c;
      } else {
        EXPECT_EQ(dev.opened[c], 0) << c;
        EXPECT_EQ(dev.closed[c], 1) << c << ": refused with the reset";
      }
    }
    return held;
  };

  struct Wave {
    const char* name;
    size_t opens;
    size_t held_after;
  };
  const std::vector<Wave> waves = {
      {"more than the cap at once", cap + 10, cap},
      {"more while the cap is full", 5, cap},
  };
  for (const auto& w : waves) {
    open_more(w.opens);
    const auto held = held_or_reset();
    EXPECT_EQ(held.size(), w.held_after) << w.name;
    EXPECT_EQ(client.mux->channel_count(), w.held_after) << w.name;
    EXPECT_EQ(client.mux->unclaimed_passive(), w.held_after) << w.name;
  }

  // The device writes on one held channel; the client reads it and so takes it.
  const uint32_t taken = *held_or_reset().begin();
  const auto hello = stream(300, taken);
  ASSERT_EQ(dev.mux->send(taken, hello.data(), static_cast<uint32_t>(hello.size())), 1);
  ptcpsim::run_io_until(io, [&] { return client.got[taken] == hello.size(); }, std::chrono::seconds(20));
  EXPECT_EQ(client.got[taken], hello.size());
  EXPECT_EQ(client.mux->unclaimed_passive(), cap - 1) << "a channel read from no longer counts";
  open_more(2);
  EXPECT_EQ(held_or_reset().size(), cap + 1) << "the taken channel freed one place, no more";
  EXPECT_EQ(client.mux->unclaimed_passive(), cap);

  // A channel the client opens itself is not held back by the full cap.
  const int64_t own = client.mux->new_ptcp(0);
  ASSERT_GT(own, 0);
  const auto c = static_cast<uint32_t>(own);
  ASSERT_EQ(client.mux->connect(c), 0);
  ptcpsim::run_io_until(io, [&] { return client.opened[c] == 1 && dev.opened[c] == 1; }, std::chrono::seconds(20));
  ASSERT_EQ(client.opened[c], 1);
  ASSERT_EQ(dev.opened[c], 1);
  constexpr size_t kLen = 200000;
  const auto up = stream(kLen, c), down = stream(kLen, c);
  ASSERT_GE(client.mux->send(c, up.data(), kLen), 0);
  ASSERT_GE(dev.mux->send(c, down.data(), kLen), 0);
  ptcpsim::run_io_until(io, [&] { return client.got[c] == kLen && dev.got[c] == kLen; }, std::chrono::seconds(60));
  EXPECT_EQ(dev.got[c], kLen);
  EXPECT_EQ(client.got[c], kLen);
  EXPECT_EQ(client.bad[c] + dev.bad[c] + client.bad[taken], 0u);
  EXPECT_EQ(client.mux->unclaimed_passive(), cap);
  EXPECT_EQ(client.send_errors + dev.send_errors, 0u);
  client.mux->stop(true);
  dev.mux->stop(true);
}
