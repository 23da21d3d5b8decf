// The v0 listener base on loopback: set-up failures, accepted connections, the cap and the idle
// close, and the stop that takes the accepted connections along.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrent_stops.h"
#include "v0/net/tcp_server.h"

using namespace std::chrono_literals;
using namespace wz_p2p;
using tcp = boost::asio::ip::tcp;

namespace {

// An accepted connection that echoes what it reads.
class echo_conn : public tcp_client {
 public:
  // Like the local application connections: never a receive time-out of its own.
  explicit echo_conn(io_service& s) : tcp_client(s) { no_read_timeout_ = true; }
  std::atomic<int> closes{0};
  using tcp_client::force_closed_by_server_;

 protected:
  int packer(buffer&) override { return 0; }
  int unpacker(buffer& b) override {
    buffer out;
    if (out.append(b.read_begin(), b.readable_bytes()) != 0) return -1;
    (void)b.update_read_index(b.readable_bytes());
    send_in_loop(out);
    return 0;
  }
  int packer_heart_beat(buffer&) override { return 0; }
  int handle_connect_status(connect_status s) override {
    if (s == net_closed) ++closes;
    return 0;
  }
  void sub_clear_all() override {}
};

class listener : public tcp_server {
 public:
  explicit listener(io_service& s) : tcp_server(s), svc_(s) {}
  std::mutex m;
  std::vector<int> statuses;
  std::vector<std::shared_ptr<echo_conn>> made;
  bool fail_create = false;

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

 protected:
  std::shared_ptr<tcp_client> create_client() override {
    if (fail_create) return nullptr;
    auto c = std::make_shared<echo_conn>(svc_);
    c->set_time_unit(20ms);
    std::lock_guard<std::mutex> l(m);
    made.push_back(c);
    return c;
  }
  int handle_connect_status(connect_status s) override {
    std::lock_guard<std::mutex> l(m);
    statuses.push_back(s);
    return 0;
  }
  void sub_clear_all() override {}

 private:
  io_service& svc_;
};

// A client socket; true when an echo of `msg` comes back within the limit.
bool echoes(tcp::socket& s, const std::string& msg) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(msg), ec);
  if (ec) return false;
  std::string got(msg.size(), '\0');
  boost::asio::read(s, boost::asio::buffer(got), ec);
  return !ec && got == msg;
}

// True when the peer closes the socket within the limit.
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds limit) {
  struct timeval tv {
    static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)
  };
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class TcpServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override { service_.stop(); }
  std::shared_ptr<listener> make(const std::string& host = "127.0.0.1", int port = 0) {
    auto l = std::make_shared<listener>(service_);
    // The listener's ticks time only its setup (five of them): a second to resolve and listen on
    // loopback, which a loaded machine or a sanitizer can need. Its connections tick every 20 ms.
    l->set_time_unit(200ms);
    l->set_ip_and_port(host, port);
    return l;
  }
  tcp::socket connect(uint16_t port) {
    tcp::socket s(client_io_);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return s;
  }
  io_service service_;
  boost::asio::io_context client_io_;
};

}  // namespace

TEST_F(TcpServer, SetUpFailuresEndTheListenerOnce) {
  struct Case {
    std::string host;
    bool taken;
    int status;
  } cases[] = {{"127.0.0.1", true, net_bind_err}, {"no-such-host.invalid", false, net_resolve_err},
               {"0.0.0.0", false, net_bind_err}};  // only loopback is listened on
  for (const auto& c : cases) {
    boost::asio::io_context io;
    tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto l = make(c.host, c.taken ? taken.local_endpoint().port() : 0);
    // Five ticks of 200 ms to resolve and bind: five of 20 ms are too few for a loaded machine,
    // whose late set-up would end in the set-up deadline instead of the failure under test.
    l->set_time_unit(200ms);
    l->start();
    EXPECT_TRUE(l->wait_for(c.status)) << c.host;
    EXPECT_TRUE(l->wait_for(net_closed)) << c.host;
    l->stop_sync();
    EXPECT_EQ(l->count(net_closed), 1);  // a later stop does not report it again
  }
}

TEST_F(TcpServer, AcceptsCapsAndStopsItsConnections) {
  auto l = make();
  l->set_limits(2, 1000);
  l->start();
  ASSERT_TRUE(l->wait_for(net_accepted));
  auto a = connect(l->local_port());
  auto b = connect(l->local_port());
  EXPECT_TRUE(echoes(a, "one"));
  EXPECT_TRUE(echoes(b, "two"));
  auto c = connect(l->local_port());  // a third while two are alive: closed at once
  EXPECT_TRUE(closed_by_peer(c, 2000ms));

  l->stop_sync();
  EXPECT_TRUE(closed_by_peer(a, 2000ms));
  EXPECT_TRUE(closed_by_peer(b, 2000ms));
  std::lock_guard<std::mutex> lock(l->m);
  ASSERT_GE(l->made.size(), 2u);
  EXPECT_TRUE(l->made[0]->force_closed_by_server_);
  EXPECT_TRUE(l->made[1]->force_closed_by_server_);
}

TEST_F(TcpServer, ClosedConnectionsFreeTheirPlaceAndIdleOnesAreClosed) {
  auto l = make();
  l->set_limits(1, 5);  // one connection; 5 idle ticks of 20 ms
  l->start();
  ASSERT_TRUE(l->wait_for(net_accepted));
  {
    auto a = connect(l->local_port());
    EXPECT_TRUE(echoes(a, "x"));
    EXPECT_TRUE(closed_by_peer(a, 2000ms));  // idle: closed by the listener's connection
  }
  auto b = connect(l->local_port());  // the place is free again
  EXPECT_TRUE(echoes(b, "y"));
  l->stop_sync();
}

TEST_F(TcpServer, NoConnectionObjectEndsTheListener) {
  auto l = make();
  l->fail_create = true;
  l->start();
  EXPECT_TRUE(l->wait_for(net_create_tcp_session_err));
  EXPECT_TRUE(l->wait_for(net_closed));
}

// Two or eight threads stop one listening listener at once, with its I/O thread idle or held by a
// 50 ms handler: every stop_sync returns, and the close is reported once. Ten rounds each.
TEST_F(TcpServer, EveryConcurrentStopSyncReturns) {
  for (const int stoppers : {2, 8}) {
    for (const bool slow_handler : {true, false}) {
      for (int round = 0; round < 10; ++round) {
        auto l = make();
        l->start();
        ASSERT_TRUE(l->wait_for(net_accepted));
        if (slow_handler) v0test::hold_io_thread(service_.context(), 50ms);
        ASSERT_EQ(v0test::stop_sync_from_threads(l, stoppers, 10s), stoppers)
            << stoppers << " stoppers, " << (slow_handler ? "slow handler" : "idle") << ", round " << round;
        EXPECT_EQ(l->count(net_closed), 1);
      }
    }
  }
}
