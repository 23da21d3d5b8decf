// The v0 UDP client base on loopback, on a shortened tick.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "v0/net/udp_client.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace v0_udp_client_test {

using namespace std::chrono_literals;
using namespace wz_p2p;
using udp = boost::asio::ip::udp;

namespace {

class probe : public udp_client {
 public:
  explicit probe(io_service& s, std::string first) : udp_client(s), first_(std::move(first)) {}
  std::mutex m;
  std::vector<int> statuses;
  std::vector<std::pair<std::string, udp::endpoint>> got;
  int clears = 0;
  using udp_client::heart_beat_enabled_;
  using udp_client::heart_beat_interval_;
  using udp_client::read_timeout_;
  using udp_client::batch_receive_;
  std::vector<std::vector<std::pair<size_t, uint16_t>>> batches;  // per call: (payload size, sender port)

  int count(int s) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), s));
  }
  bool wait_for(int s, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(s) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  size_t received() {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  }

 protected:
  int packer(buffer& b) override { return b.append(first_.data(), first_.size()); }
  int unpacker(buffer& b, udp::endpoint& from) override {
    std::lock_guard<std::mutex> l(m);
    got.emplace_back(std::string(reinterpret_cast<char*>(b.read_begin()), b.readable_bytes()), from);
    b.reset();
    return 0;
  }
  int unpacker_buffers(buffer& b) override {
    std::vector<std::pair<size_t, uint16_t>> records;
    while (b.readable_bytes() >= 44) {
      const uint8_t* p = b.read_begin();
      uint32_t alen = 0, n = 0;
      std::memcpy(&alen, p + 8, 4);
      std::memcpy(&n, p + 40, 4);
      if (alen != 28 || b.readable_bytes() < 44 + n) return -1;
      sockaddr_in sa{};
      std::memcpy(&sa, p + 12, sizeof sa);
      records.emplace_back(n, ntohs(sa.sin_port));
      (void)b.update_read_index(44 + n);
    }
    std::lock_guard<std::mutex> l(m);
    batches.push_back(records);
    return 0;
  }
  int packer_heart_beat(buffer& b) override {
    b.heart_beat_ = true;
    return b.append("hb", 2);
  }
  int handle_connect_status(connect_status s) override {
    std::lock_guard<std::mutex> l(m);
    statuses.push_back(s);
    return 0;
  }
  void sub_clear_all() override {
    std::lock_guard<std::mutex> l(m);
    ++clears;
  }

 private:
  std::string first_;
};

// A loopback UDP peer that answers each datagram with "re:" + the datagram, and counts them.
struct echo_peer {
  boost::asio::io_context io;
  udp::socket sock{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::thread t;
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<bool> answer{true};
  std::atomic<bool> ending{false};
  uint16_t port() const { return sock.local_endpoint().port(); }
  void run() {
    t = std::thread([this] {
      char buf[2048];
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec || ending) return;
        {
          std::lock_guard<std::mutex> l(m);
          seen.emplace_back(buf, n);
        }
        if (answer) sock.send_to(boost::asio::buffer("re:" + std::string(buf, n)), from, 0, ec);
      }
    });
  }
  size_t count(const std::string& what) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), what));
  }
  ~echo_peer() {
    // Wakes the blocked receive without closing the socket under it; it closes after the join.
    ending = true;
    ::shutdown(sock.native_handle(), SHUT_RDWR);
    if (t.joinable()) t.join();
  }
};

class UdpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override { service_.stop(); }
  std::shared_ptr<probe> make(const std::string& first = "open") {
    auto p = std::make_shared<probe>(service_, first);
    p->set_time_unit(20ms);
    p->set_local_ip_and_port(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return p;
  }
  io_service service_;
};

}  // namespace

TEST_F(UdpClient, OpeningDatagramIsAnsweredAndHandedOverWithItsSender) {
  echo_peer peer;
  peer.run();
  auto c = make();
  // No receive time-out is exercised here: its 15 units stay far off on a loaded machine.
  c->set_time_unit(1s);
  const uint16_t local = c->sync_bind_first();
  EXPECT_NE(local, 0);
  EXPECT_EQ(c->sync_bind_first(), 0);  // bound already
  c->set_ip_and_port(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
  c->start();
  ASSERT_TRUE(c->wait_for(net_connected));
  for (int i = 0; i < 500 && c->received() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c->received(), 1u);
  EXPECT_EQ(c->got[0].first, "re:open");
  EXPECT_EQ(c->got[0].second.port(), peer.port());
  EXPECT_EQ(c->count(net_resolveing), 0);  // an endpoint peer is not resolved

  // A datagram to its own destination.
  echo_peer other;
  other.answer = false;
  other.run();
  buffer b;
  ASSERT_EQ(b.append("direct", 6), 0);
  b.destination_ = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), other.port());
  ASSERT_EQ(c->send_from_outside(std::move(b)), 0);
  for (int i = 0; i < 500 && other.count("direct") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(other.count("direct"), 1u);
  c->stop_sync();
  EXPECT_EQ(c->clears, 1);
  EXPECT_EQ(c->count(net_closed), 1);
  EXPECT_EQ(c->send_from_outside("x", 1), -1);
}

TEST_F(UdpClient, NoDestinationFailsTheSend) {
  auto c = make();
  c->start();  // peer 0.0.0.0:0, the opening datagram has nowhere to go
  EXPECT_TRUE(c->wait_for(net_send_err));
  EXPECT_TRUE(c->wait_for(net_closed));
}

TEST_F(UdpClient, HeartBeatsKeepASilentPeerForTwoTicksOfGraceOnly) {
  echo_peer peer;
  peer.answer = false;
  peer.run();
  auto c = make();
  c->read_timeout_ = 4;
  c->heart_beat_enabled_ = true;
  c->heart_beat_interval_ = 1;
  c->set_ip_and_port("127.0.0.1", peer.port());
  c->start();
  ASSERT_TRUE(c->wait_for(net_resolveing));
  ASSERT_TRUE(c->wait_for(net_connected));
  // Heart beats go out; with three unanswered the receive time-out ends the run.
  EXPECT_TRUE(c->wait_for(net_recv_timeout_err, 3s));
  EXPECT_GE(peer.count("hb"), 3u);
}

// Batch mode: one wait drains what is queued; the drain stops at an empty datagram, and the next
// wait picks up what follows it.
TEST_F(UdpClient, BatchReceiveDrainsUntilAnEmptyDatagram) {
  echo_peer peer;
  peer.answer = false;
  peer.run();
  auto c = make("");
  c->batch_receive_ = true;
  const uint16_t local = c->sync_bind_first();
  ASSERT_NE(local, 0);
  const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), local);
  for (size_t n : {10u, 0u, 20u}) peer.sock.send_to(boost::asio::buffer(std::string(n, 'x')), to);
  c->set_ip_and_port(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
  c->start();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(c->m);
      if (c->batches.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> l(c->m);
  ASSERT_EQ(c->batches.size(), 2u);
  EXPECT_EQ(c->batches[0], (std::vector<std::pair<size_t, uint16_t>>{{10, peer.port()}}));
  EXPECT_EQ(c->batches[1], (std::vector<std::pair<size_t, uint16_t>>{{20, peer.port()}}));
}

}  // namespace v0_udp_client_test
