// A v0 port mapping over the LAN path on loopback: the listener on 127.0.0.1, the application
// connections it accepts, and the LAN manager's parallel connect to the "device" (an echo server).
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "free_port.h"
#include "idle_session.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"

using namespace std::chrono_literals;
using namespace wz_p2p;
using tcp = boost::asio::ip::tcp;

namespace {

using v0test::free_port;

// Records the listener's report; the other operations are not used by the listener.
class fake_session : public v0test::idle_session {
 public:
  std::mutex m;
  std::vector<std::pair<int, unsigned>> reports;
  std::vector<uint32_t> reporters;  // the seq each report named
  void local_server_notify(jt_p2p_error_code code, unsigned by, uint32_t listener) override {
    std::lock_guard<std::mutex> l(m);
    reports.emplace_back(code, by);
    reporters.push_back(listener);
  }
  std::vector<std::pair<int, unsigned>> wait_reports(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        if (reports.size() >= n) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // a second report would show up here
    std::lock_guard<std::mutex> l(m);
    return reports;
  }
};

// The device's service: echoes every connection, and keeps what it received.
struct echo_device {
  boost::asio::io_context io;
  tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  std::mutex m;
  std::string received;
  std::atomic<int> connections{0};
  std::vector<std::thread> workers;  // joined before io goes: their sockets live on it
  std::vector<int> fds;
  uint16_t port() const { return acc.local_endpoint().port(); }
  echo_device() {
    t = std::thread([this] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        if (ec) return;
        ++connections;
        std::lock_guard<std::mutex> l(m);
        fds.push_back(s.native_handle());
        workers.emplace_back([this, s = std::move(s)]() mutable {
          char buf[4096];
          boost::system::error_code e;
          for (;;) {
            size_t n = s.read_some(boost::asio::buffer(buf), e);
            if (e) return;
            {
              std::lock_guard<std::mutex> l(m);
              received.append(buf, n);
            }
            boost::asio::write(s, boost::asio::buffer(buf, n), e);
          }
        });
      }
    });
  }
  std::string got() {
    std::lock_guard<std::mutex> l(m);
    return received;
  }
  ~echo_device() {
    boost::system::error_code ec;
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    t.join();
    acc.close(ec);  // not under the accept: closed once the thread has ended
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked reads
    for (auto& w : workers) w.join();
  }
};

std::string read_n(tcp::socket& s, size_t n) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  struct timeval tv {
    5, 0
  };
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::asio::read(s, boost::asio::buffer(got), ec);
  return ec ? std::string() : got;
}

bool closed_by_peer(tcp::socket& s) {
  struct timeval tv {
    3, 0
  };
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class LanMapping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)io_service_pool::instance().get_io_service().start(); }
  std::shared_ptr<local_tcp_server> map(const std::shared_ptr<fake_session>& s, std::vector<_ip_addr_info_> lan,
                                        uint16_t port) {
    auto srv = std::make_shared<local_tcp_server>("AAz0001", s, CALL_BY_LAN, std::move(lan));
    srv->set_ip_and_port("127.0.0.1", port);
    srv->set_remote_port("http");
    srv->start();
    return srv;
  }
  tcp::socket app(uint16_t port) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return s;
  }
  boost::asio::io_context io_;
};

}  // namespace

TEST_F(LanMapping, ApplicationBytesReachTheDeviceOverTheFirstEndpointThatConnects) {
  echo_device dev;
  auto session = std::make_shared<fake_session>();
  const uint16_t port = free_port();
  // The first address refuses: the second one wins; both were tried at once.
  auto srv = map(session, {{"127.0.0.1", free_port()}, {"127.0.0.1", dev.port()}}, port);
  ASSERT_EQ(session->wait_reports(1), (std::vector<std::pair<int, unsigned>>{{0, CALL_BY_SERVER}}));

  auto a = app(port);
  const std::string req = "get /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(a, boost::asio::buffer(req));
  EXPECT_EQ(read_n(a, req.size()), req);
  EXPECT_EQ(dev.got(), req);  // unchanged, lower case and all
  // Three applications, three connections of their own.
  auto b = app(port);
  auto c = app(port);
  boost::asio::write(b, boost::asio::buffer(std::string("bbbbbbbbbbbbbb")));
  boost::asio::write(c, boost::asio::buffer(std::string("cccccccccccccc")));
  EXPECT_EQ(read_n(b, 14), "bbbbbbbbbbbbbb");
  EXPECT_EQ(read_n(c, 14), "cccccccccccccc");
  EXPECT_EQ(dev.connections, 3);
  srv->stop(CALL_BY_STOP);
  EXPECT_TRUE(closed_by_peer(a));
}

TEST_F(LanMapping, DebugHeaderIsConsumedEvenWhenSplit) {
  echo_device dev;
  auto session = std::make_shared<fake_session>();
  const uint16_t port = free_port();
  auto srv = map(session, {{"127.0.0.1", dev.port()}}, port);
  ASSERT_EQ(session->wait_reports(1).size(), 1u);
  auto a = app(port);
  const std::string header = std::string("WZP2PMSG\x06\0\0\0", 12) + std::string("hello\0", 6);
  boost::asio::write(a, boost::asio::buffer(header.substr(0, 10)));
  std::this_thread::sleep_for(100ms);
  boost::asio::write(a, boost::asio::buffer(header.substr(10) + "request-body"));
  EXPECT_EQ(read_n(a, 12), "request-body");
  EXPECT_EQ(dev.got(), "request-body");
  srv->stop(CALL_BY_STOP);
}

TEST_F(LanMapping, UnusableInputClosesTheApplicationConnection) {
  echo_device dev;
  auto session = std::make_shared<fake_session>();
  const uint16_t port = free_port();
  auto srv = map(session, {{"127.0.0.1", dev.port()}}, port);
  ASSERT_EQ(session->wait_reports(1).size(), 1u);
  // A debug header announcing more than any debug text: refused at once, not waited for.
  auto a = app(port);
  boost::asio::write(a, boost::asio::buffer(std::string("WZP2PMSG\xff\xff\xff\x7f", 12)));
  EXPECT_TRUE(closed_by_peer(a));
  srv->stop(CALL_BY_STOP);

  // An empty address list: every accepted connection is closed.
  auto s2 = std::make_shared<fake_session>();
  const uint16_t p2 = free_port();
  auto empty = map(s2, {}, p2);
  ASSERT_EQ(s2->wait_reports(1).size(), 1u);
  auto b = app(p2);
  EXPECT_TRUE(closed_by_peer(b));
  empty->stop(CALL_BY_STOP);
}

TEST_F(LanMapping, PortInUseIsReportedOnceAsStartFailure) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto session = std::make_shared<fake_session>();
  auto srv = map(session, {{"127.0.0.1", 1}}, taken.local_endpoint().port());
  EXPECT_EQ(session->wait_reports(1),
            (std::vector<std::pair<int, unsigned>>{{jt_p2p_local_server_start_failed, CALL_BY_SERVER}}));
  // The report names its listener, and the next listener has another name.
  auto next = map(session, {{"127.0.0.1", 1}}, free_port());
  ASSERT_EQ(session->wait_reports(2).size(), 2u);
  std::lock_guard<std::mutex> l(session->m);
  EXPECT_EQ(session->reporters, (std::vector<uint32_t>{srv->seq(), next->seq()}));
  EXPECT_NE(srv->seq(), next->seq());
  next->stop(CALL_BY_STOP);
}

TEST_F(LanMapping, DeviceClosingTheWinnerClosesTheApplication) {
  boost::asio::io_context io;
  tcp::acceptor closing(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::thread t([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    closing.accept(s, ec);
    std::this_thread::sleep_for(200ms);
    s.close(ec);
  });
  auto session = std::make_shared<fake_session>();
  const uint16_t port = free_port();
  auto srv = map(session, {{"127.0.0.1", closing.local_endpoint().port()}}, port);
  ASSERT_EQ(session->wait_reports(1).size(), 1u);
  auto a = app(port);
  boost::asio::write(a, boost::asio::buffer(std::string("hello-device")));
  EXPECT_TRUE(closed_by_peer(a));
  t.join();
  srv->stop(CALL_BY_STOP);
}
