// The v1 UDP client on loopback: start and first datagram, sends and their destinations, single
// and batch receive with its records, the tick's heartbeats and time-outs, bind and close.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "../loop_thread.h"
#include "v1/net/client_net_udp.h"

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Client = wz_p2p_v1::client_net_udp;
using p2p_test::Loop;
using p2p_test::wait_for;

namespace {

const udp::endpoint kLoop(make_address("127.0.0.1"), 0);

class Probe : public Client {
 public:
  explicit Probe(wz_p2p_v1::io_context& io) : Client(io, "did", "probe", {}, 0, false) {}
  int handle_net_status(uint32_t) override { return 0; }
  std::string stopped_with() {
    return v0test::run_on(ctx().ctx, [this] { return last_stop(); });
  }
  std::string hello;
  std::vector<std::string> got;
  std::vector<udp::endpoint> from;
  std::vector<std::vector<uint8_t>> records;
  int heartbeats = 0;
  bool activity = true;

  int packer(wz_p2p_v1::buffer& b) override {
    if (!hello.empty()) (void)b.append(hello.data(), hello.size());
    return 0;
  }
  int packer_heart_beat(wz_p2p_v1::buffer& b) override {
    ++heartbeats;
    (void)b.append("hb", 2);
    return 0;
  }
  int unpacker(wz_p2p_v1::buffer& b, bool& act, const udp::endpoint& src) override {
    got.emplace_back(reinterpret_cast<const char*>(b.peek()), b.readable_bytes());
    from.push_back(src);
    (void)b.update_read_index(b.readable_bytes());
    act = activity;
    return 0;
  }
  int batch_calls = 0;
  int unpacker_buffers(wz_p2p_v1::buffer& b, bool& act) override {
    ++batch_calls;
    while (b.readable_bytes() >= 44) {
      uint32_t n = 0;
      std::memcpy(&n, b.peek() + 40, 4);
      if (b.readable_bytes() < 44 + n) return -1;
      records.emplace_back(b.peek(), b.peek() + 44 + n);
      (void)b.update_read_index(44 + n);
    }
    act = activity;
    return 0;
  }
};


}  // namespace

TEST(V1UdpClient, FirstDatagramGoesToTheRemoteAndAnswersReachTheUnpacker) {
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  auto c = std::make_shared<Probe>(loop.io);
  c->hello = "hello";
  c->local_endpoint_ = kLoop;
  c->remote_endpoint_ = peer.local_endpoint();
  c->start("test", 0);
  char buf[100];
  udp::endpoint sender;
  const size_t n = peer.receive_from(boost::asio::buffer(buf), sender);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(sender.port(), loop.call([&] { return c->bound() ? c->socket().local_endpoint().port() : 0; }));
  peer.send_to(boost::asio::buffer("world", 5), sender);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->got.size(); }) == 1; }));
  loop.call([&] {
    EXPECT_EQ(c->got[0], "world");
    EXPECT_EQ(c->from[0], peer.local_endpoint());
    EXPECT_EQ(c->status(), wz_p2p_v1::success);
    return 0;
  });
  // A datagram with its own endpoint goes there, not to the remote.
  udp::socket other(peer_io, kLoop);
  loop.call([&] {
    wz_p2p_v1::buffer b;
    (void)b.append("x", 1);
    b.endpoint = other.local_endpoint();
    c->send_in_loop(std::move(b));
    return 0;
  });
  const size_t m = other.receive_from(boost::asio::buffer(buf), sender);
  EXPECT_EQ(std::string(buf, m), "x");
  loop.call([&] {
    c->stop("test", {}, 0, true);
    return 0;
  });
}

TEST(V1UdpClient, NoDestinationStopsWithAddrEmpty) {
  Loop loop;
  auto c = std::make_shared<Probe>(loop.io);
  c->local_endpoint_ = kLoop;
  c->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->status() == wz_p2p_v1::success; }); }));
  EXPECT_TRUE(loop.call([&] { return c->bound(); }));
  loop.call([&] {
    wz_p2p_v1::buffer empty;
    c->send_in_loop(std::move(empty));  // nothing queued
    wz_p2p_v1::buffer b;
    (void)b.append("x", 1);
    c->send_in_loop(std::move(b));
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return !c->stopped_with().empty(); }));
  EXPECT_EQ(c->stopped_with(), "udp send addr empty");
  EXPECT_FALSE(c->is_running());
}

TEST(V1UdpClient, SendBeforeConnectedIsDropped) {
  Loop loop;
  auto c = std::make_shared<Probe>(loop.io);
  loop.call([&] {
    wz_p2p_v1::buffer b;
    (void)b.append("x", 1);
    c->send_in_loop(std::move(b));
    return 0;
  });
  EXPECT_TRUE(c->last_stop().empty());
  EXPECT_EQ(c->queued_bytes(), 0u);
}

TEST(V1UdpClient, BatchReceiveWritesRecordsAndAnEmptyDatagramEndsTheDrain) {
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  auto c = std::make_shared<Probe>(loop.io);
  c->batch_receive_ = true;
  c->recv_low_mark_ = 1536;
  c->recv_growth_ = 1536;
  c->local_endpoint_ = kLoop;
  const uint16_t port = c->udp_bind_first(0);  // from another thread: posted and waited for
  ASSERT_NE(port, 0);
  EXPECT_EQ(c->udp_bind_first(0), 0) << "already bound";
  c->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->recv_state() == Client::receive_state::wait_readable; }); }));
  // Hold the client's thread so the datagrams queue up, then let one readiness event drain them.
  std::promise<void> go;
  auto held = go.get_future().share();
  boost::asio::post(loop.io.ctx, [held] { held.wait(); });
  const udp::endpoint to(make_address("127.0.0.1"), port);
  peer.send_to(boost::asio::buffer("aaa", 3), to);
  peer.send_to(boost::asio::buffer("bbbbb", 5), to);
  peer.send_to(boost::asio::buffer("", 0), to);
  peer.send_to(boost::asio::buffer("cc", 2), to);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go.set_value();
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->records.size(); }) == 3; }));
  loop.call([&] {
    const std::string want[] = {"aaa", "bbbbb", "cc"};
    for (size_t i = 0; i < 3; ++i) {
      const auto& r = c->records[i];
      uint64_t zero = 1;
      std::memcpy(&zero, r.data(), 8);
      EXPECT_EQ(zero, 0u);
      uint32_t asize = 0, n = 0;
      std::memcpy(&asize, r.data() + 8, 4);
      std::memcpy(&n, r.data() + 40, 4);
      EXPECT_EQ(asize, 28u);
      EXPECT_EQ(n, want[i].size());
      sockaddr_in sa{};
      std::memcpy(&sa, r.data() + 12, sizeof sa);
      EXPECT_EQ(sa.sin_family, AF_INET);
      EXPECT_EQ(ntohs(sa.sin_port), peer.local_endpoint().port());
      EXPECT_EQ(std::string(r.begin() + 44, r.end()), want[i]);
    }
    EXPECT_EQ(c->batch_calls, 2) << "the empty datagram ended the first drain";
    c->stop("test", {}, 0, true);
    return 0;
  });
}

TEST(V1UdpClient, HeartbeatsOnTheTickThenReceiveTimeout) {
  Loop loop;
  auto c = std::make_shared<Probe>(loop.io);
  c->local_endpoint_ = kLoop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  c->remote_endpoint_ = peer.local_endpoint();
  c->heartbeat_interval_ = 1000;
  c->recv_timeout_ = 2500;
  c->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return !c->stopped_with().empty(); }, 6000));
  EXPECT_EQ(c->stopped_with(), "recv_time_out");
  EXPECT_EQ(loop.call([&] { return c->heartbeats; }), 2);
  char buf[8];
  udp::endpoint s;
  peer.non_blocking(true);
  int hb = 0;
  boost::system::error_code ec;
  while (peer.receive_from(boost::asio::buffer(buf), s, 0, ec) > 0 && !ec) ++hb;
  EXPECT_EQ(hb, 2);
}

TEST(V1UdpClient, ActivityKeepsTheClientAlive) {
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  auto c = std::make_shared<Probe>(loop.io);
  c->local_endpoint_ = kLoop;
  c->remote_endpoint_ = peer.local_endpoint();
  c->recv_timeout_ = 2500;  // silent, it would stop at the third tick
  c->hello = "hi";
  c->start("test", 0);
  char buf[8];
  udp::endpoint s;
  peer.receive_from(boost::asio::buffer(buf), s);
  for (int i = 0; i < 9; ++i) {
    peer.send_to(boost::asio::buffer("k", 1), s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(c->stopped_with(), "");
  EXPECT_TRUE(c->is_running());
  loop.call([&] {
    c->stop("test", {}, 0, true);
    return 0;
  });
}

TEST(V1UdpClient, ForceCloseReturnsThePortOnce) {
  Loop loop;
  auto c = std::make_shared<Probe>(loop.io);
  c->local_endpoint_ = kLoop;
  const uint16_t port = c->udp_bind_first(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(c->force_close_socket(), port);
  EXPECT_EQ(c->force_close_socket(), 0);
}

TEST(V1UdpClient, ResolvesTheHostBeforeOpening) {
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  auto c = std::make_shared<Probe>(loop.io);
  c->hello = "via host";
  c->local_endpoint_ = kLoop;
  c->host_ = "127.0.0.1";
  c->port_ = peer.local_endpoint().port();
  c->start("test", 0);
  char buf[32];
  udp::endpoint s;
  const size_t n = peer.receive_from(boost::asio::buffer(buf), s);
  EXPECT_EQ(std::string(buf, n), "via host");
  EXPECT_EQ(loop.call([&] { return c->remote_endpoint_; }), peer.local_endpoint());
  c->stop("test", {}, 0, true);
}

TEST(V1UdpClient, UnpackerFailureStopsWithItsResult) {
  struct Failing : Probe {
    using Probe::Probe;
    int unpacker(wz_p2p_v1::buffer&, bool&, const udp::endpoint&) override { return -39; }
  };
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);
  auto c = std::make_shared<Failing>(loop.io);
  c->hello = "x";
  c->local_endpoint_ = kLoop;
  c->remote_endpoint_ = peer.local_endpoint();
  c->start("test", 0);
  char buf[8];
  udp::endpoint s;
  peer.receive_from(boost::asio::buffer(buf), s);
  peer.send_to(boost::asio::buffer("y", 1), s);
  ASSERT_TRUE(wait_for([&] { return !c->stopped_with().empty(); }));
  EXPECT_EQ(c->stopped_with(), "<unpacker> err");
  EXPECT_EQ(loop.call([&] { return c->recv_state(); }), Client::receive_state::ended);
}

TEST(V1UdpClient, SendQueueKeepsToItsByteCap) {
  Loop loop;
  boost::asio::io_context peer_io;
  udp::socket peer(peer_io, kLoop);  // never reads: the kernel drops what overflows
  auto c = std::make_shared<Probe>(loop.io);
  c->local_endpoint_ = kLoop;
  c->remote_endpoint_ = peer.local_endpoint();
  c->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->status() == wz_p2p_v1::success; }); }));
  const size_t most = loop.call([&] {
    std::vector<uint8_t> d(60000, 7);
    size_t peak = 0;
    for (int i = 0; i < 200; ++i) {  // 12 MB offered in one go
      wz_p2p_v1::buffer b;
      (void)b.append(d.data(), d.size());
      c->send_in_loop(std::move(b));
      peak = std::max(peak, c->queued_bytes());
    }
    return peak;
  });
  EXPECT_LE(most, Client::kSendQueueCap);
  EXPECT_GT(most, Client::kSendQueueCap / 2);
  EXPECT_EQ(c->stopped_with(), "");
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return c->queued_bytes(); }) == 0; }));
  c->stop("test", {}, 0, true);
}
