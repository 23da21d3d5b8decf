// The v0 TCP client base on loopback and against openssl s_server, on a shortened tick.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "concurrent_stops.h"
#include "http_peers.h"
#include "v0/net/ssl_context_manager.h"
#include "v0/net/tcp_client.h"

using namespace std::chrono_literals;
using namespace wz_p2p;
using tcp = boost::asio::ip::tcp;

namespace {

class probe : public tcp_client {
 public:
  explicit probe(io_service& s, std::string first = "hello\n") : tcp_client(s), first_(std::move(first)) {}
  std::mutex m;
  std::vector<int> statuses;
  std::string received;
  int clears = 0;
  bool fail_unpack = false;

  std::vector<int> seen() {
    std::lock_guard<std::mutex> l(m);
    return statuses;
  }
  int count(int s) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), s));
  }
  bool wait_for(int s, int times = 1, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(s) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  using tcp_client::no_read_timeout_;
  using tcp_client::read_timeout_;
  using tcp_client::reconnect_;
  using tcp_client::reconnect_interval_;
  using tcp_client::connect_timeout_;
  using tcp_client::start_timeout_;

 protected:
  int packer(buffer& b) override { return b.append(first_.data(), first_.size()); }
  int unpacker(buffer& b) override {
    std::lock_guard<std::mutex> l(m);
    received.append(reinterpret_cast<char*>(b.read_begin()), b.readable_bytes());
    (void)b.update_read_index(b.readable_bytes());
    return fail_unpack ? -1 : 0;
  }
  int packer_heart_beat(buffer&) override { return 0; }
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

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override {
    ssl_context_manager::instance().set_ca_file({});
    service_.stop();
  }
  std::shared_ptr<probe> make(const std::string& first = "hello\n") {
    auto p = std::make_shared<probe>(service_, first);
    p->set_time_unit(20ms);
    // Ticks of 20 ms, but a second to resolve and connect on loopback: a loaded machine (or a
    // sanitizer) can take longer than the default five ticks. Tests of the deadline set their own.
    p->start_timeout_ = p->connect_timeout_ = 50;
    return p;
  }
  io_service service_;
  httptest::TempDir dir_;
};

// A loopback peer that accepts one connection, echoes what it reads, then keeps the socket.
// The connection is the thread's own: the end wakes its blocking calls through the descriptors
// (shutdown), never by closing a socket the thread is using.
struct echo_peer {
  boost::asio::io_context io;
  tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  std::atomic<bool> silent{false};
  std::mutex m;
  bool ending = false;
  int conn = -1;  // the accepted connection's descriptor while the thread uses it
  uint16_t port() const { return acc.local_endpoint().port(); }
  void run() {
    t = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acc.accept(sock, ec);
      {
        std::lock_guard<std::mutex> l(m);
        if (ending) return;
        if (!ec) conn = sock.native_handle();
      }
      char buf[256];
      while (!ec) {
        size_t n = sock.read_some(boost::asio::buffer(buf), ec);
        if (!ec && !silent) boost::asio::write(sock, boost::asio::buffer(buf, n), ec);
      }
      std::lock_guard<std::mutex> l(m);
      conn = -1;
    });
  }
  ~echo_peer() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    {
      std::lock_guard<std::mutex> l(m);
      ending = true;
      if (conn >= 0) ::shutdown(conn, SHUT_RDWR);  // wakes a blocked read
    }
    if (t.joinable()) t.join();
  }
};

}  // namespace

TEST_F(TcpClient, ConnectsSendsItsFirstMessageAndReadsTheAnswer) {
  echo_peer peer;
  peer.run();
  auto c = make();
  EXPECT_EQ(c->send_from_outside("x", 1), -1);  // not open yet
  c->set_ip_and_port("127.0.0.1", peer.port());
  c->start();
  ASSERT_TRUE(c->wait_for(net_connected));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(c->m);
      if (c->received == "hello\n") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(c->send_from_outside("more", 4), 0);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(c->m);
      if (c->received == "hello\nmore") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(c->received, "hello\nmore");
  EXPECT_EQ(c->local_ip(), "127.0.0.1");
  c->stop_sync();
  EXPECT_EQ(c->clears, 1);  // stop_sync returns after the close is complete
  EXPECT_EQ(c->seen(), (std::vector<int>{net_resolveing, net_connecting, net_connected, net_recv_err, net_closed}));
  EXPECT_EQ(c->send_from_outside("x", 1), -1);
}

// A stop that finds a tick already due: the tick's handler must not report the close while the
// read is still in flight; the close comes once, after the read's failure, as the last status.
TEST_F(TcpClient, StopWithATickDueReportsTheCloseOnceAndLast) {
  echo_peer peer;
  peer.run();
  auto c = make();
  c->set_ip_and_port("127.0.0.1", peer.port());
  c->start();
  ASSERT_TRUE(c->wait_for(net_connected));
  // Hold the I/O thread for more than two ticks and until the stop is posted, so the tick's
  // expiry is collected together with the stop.
  std::promise<void> entered, stop_posted;
  auto in = entered.get_future();
  auto posted = stop_posted.get_future().share();
  boost::asio::post(service_.context(), [&entered, posted] {
    entered.set_value();
    std::this_thread::sleep_for(60ms);
    posted.wait();
  });
  ASSERT_TRUE(v0test::within(in));
  c->stop();
  stop_posted.set_value();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> l(c->m);
      if (c->clears == 1) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto seen = c->seen();
  EXPECT_EQ(c->count(net_closed), 1) << ::testing::PrintToString(seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), net_closed);
}

TEST_F(TcpClient, SilentPeerFailsOnTheReceiveTimeoutUnlessSwitchedOff) {
  for (bool off : {false, true}) {
    echo_peer peer;
    peer.silent = true;
    peer.run();
    auto c = make();
    c->read_timeout_ = 3;
    c->no_read_timeout_ = off;
    c->set_ip_and_port(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
    c->start();
    ASSERT_TRUE(c->wait_for(net_connected));
    EXPECT_EQ(c->wait_for(net_recv_timeout_err, 1, 600ms), !off);
    c->stop_sync();
  }
}

TEST_F(TcpClient, EndpointDefaultAndRefusedPortFailTheConnect) {
  auto c = make();
  c->start();  // IPv4 any-address, port 0
  EXPECT_TRUE(c->wait_for(net_connect_err));
  EXPECT_TRUE(c->wait_for(net_closed));
}

namespace {
httptest::Peer traced_s_server(const std::string& cert, const std::string& key, const std::string& out) {
  return httptest::start_on_free_port(
      [&](uint16_t port) {
        return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", cert, "-key", key, "-msg", "-quiet"};
      },
      out);
}
}  // namespace

TEST_F(TcpClient, TlsChecksTheNameAndStaysTlsAcrossRestarts) {
  const auto& certs = httptest::certs();
  ASSERT_TRUE(certs.ok);
  ssl_context_manager::instance().set_ca_file(certs.ca_cert);
  const std::string out = dir_.file("good.out");
  auto good = traced_s_server(certs.named_cert, certs.named_key, out);
  ASSERT_TRUE(good.ok()) << good.error;

  auto c = make("first-tls-line\n");
  c->reconnect_ = true;
  c->reconnect_interval_ = 2;
  c->set_ip_and_port("localhost", good.port);
  c->upgrade_to_ssl(false);  // the name is checked all the same
  c->start();
  ASSERT_TRUE(c->wait_for(net_connected)) << httptest::read_file(out);
  EXPECT_GE(httptest::wait_lines(out, "ClientHello", 1, 5s), 1);
  // A close that was not asked for from outside: the client restarts, in TLS again.
  c->safe_call_stop("test");
  ASSERT_TRUE(c->wait_for(net_handshaking, 2));
  ASSERT_TRUE(c->wait_for(net_connected, 2));
  // The second connection opened with a TLS ClientHello too, not with the first message in clear.
  EXPECT_GE(httptest::wait_lines(out, "ClientHello", 2, 5s), 2) << httptest::read_file(out);
  c->stop_sync();
  EXPECT_EQ(httptest::count_lines(out, "wrong version number"), 0) << httptest::read_file(out);

  auto wrong = traced_s_server(certs.wrong_name_cert, certs.wrong_name_key, dir_.file("wrong.out"));
  ASSERT_TRUE(wrong.ok()) << wrong.error;
  auto w = make();
  w->set_ip_and_port("localhost", wrong.port);
  w->upgrade_to_ssl(true);
  w->start();
  EXPECT_TRUE(w->wait_for(net_handshake_err));
  EXPECT_EQ(w->count(net_connected), 0);

  // An address endpoint is checked against the certificate's IP addresses.
  auto a = make();
  a->set_ip_and_port(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), good.port));
  a->upgrade_to_ssl(false);
  a->start();
  EXPECT_TRUE(a->wait_for(net_handshake_err));
  EXPECT_EQ(a->count(net_connected), 0);
}

TEST_F(TcpClient, UnansweredHandshakeEndsOnTheConnectDeadline) {
  echo_peer peer;
  peer.silent = true;  // accepts, never answers the ClientHello
  peer.run();
  auto c = make();
  c->connect_timeout_ = 3;
  c->set_ip_and_port("127.0.0.1", peer.port());
  c->upgrade_to_ssl(true);
  const auto t0 = std::chrono::steady_clock::now();
  c->start();
  ASSERT_TRUE(c->wait_for(net_async_timer_timeout_err));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_TRUE(c->wait_for(net_closed));
}

// Two to eight threads stop one connected client at once, each in stop_sync, with the I/O thread
// idle or held by a 50 ms handler (every stop then queued behind it, the read still in flight):
// every one of them returns, and the close is reported once. Ten rounds each.
struct ConcurrentStops {
  int stoppers;
  bool slow_handler;
};

void PrintTo(const ConcurrentStops& c, std::ostream* os) {
  *os << c.stoppers << " stoppers, " << (c.slow_handler ? "slow handler" : "idle");
}

class TcpClientStops : public TcpClient, public ::testing::WithParamInterface<ConcurrentStops> {};

TEST_P(TcpClientStops, EveryConcurrentStopSyncReturns) {
  const ConcurrentStops sc = GetParam();
  // The kernel completes the connections; nobody accepts them, so each client's read stays in
  // flight until its stop.
  boost::asio::io_context io;
  tcp::acceptor never_accepts(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  for (int round = 0; round < 10; ++round) {
    auto c = make();
    c->set_ip_and_port("127.0.0.1", never_accepts.local_endpoint().port());
    c->start();
    ASSERT_TRUE(c->wait_for(net_connected)) << round;
    if (sc.slow_handler) v0test::hold_io_thread(service_.context(), 50ms);
    ASSERT_EQ(v0test::stop_sync_from_threads(c, sc.stoppers, 10s), sc.stoppers) << "round " << round;
    EXPECT_EQ(c->count(net_closed), 1) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(StoppersAndHandler, TcpClientStops,
                         ::testing::Values(ConcurrentStops{2, true}, ConcurrentStops{3, true},
                                           ConcurrentStops{5, true}, ConcurrentStops{8, true},
                                           ConcurrentStops{2, false}, ConcurrentStops{3, false},
                                           ConcurrentStops{5, false}, ConcurrentStops{8, false}),
                         [](const ::testing::TestParamInfo<ConcurrentStops>& i) {
                           return std::to_string(i.param.stoppers) + (i.param.slow_handler ? "_slow" : "_idle");
                         });

// Once the I/O thread has ended (the library was ended), no thread would run a queued stop:
// stop_sync from several threads returns instead of waiting for it.
TEST_F(TcpClient, StopSyncAfterTheIoThreadEndedReturns) {
  auto c = make();
  ASSERT_TRUE(service_.stop());
  EXPECT_EQ(v0test::stop_sync_from_threads(c, 4, 10s), 4);
}
