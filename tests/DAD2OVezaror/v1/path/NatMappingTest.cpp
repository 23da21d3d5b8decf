// Port mappings through the flat API in the NAT test bed, against devsim's web API behind the
// device's NAT: the punching manager's NAT comparison picks the batch mode, curl reaches the web
// API through the mapped port on whichever path carries it, the relay carries it without UDP, and
// a connection on the relay moves to the punched path once punching succeeds.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "mapping_bed.h"

using mappingbed::MappingBed;
using netbed::NatBed;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 18080;
// What the device's web API answers without a login.
constexpr const char *kPath = "/API/Login/Range";
constexpr const char *kAnswer = "\"default_username\"";

#define SKIP_WITHOUT_BED()                           \
  do {                                               \
    std::string why;                                 \
    if (!MappingBed::available(&why))                \
      GTEST_SKIP() << why;                           \
  } while (0)

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// One HTTP/1.1 exchange on a kept connection: the whole answer (head and a Content-Length body).
std::string exchange(boost::asio::ip::tcp::socket &s, std::string &pending) {
  const std::string req = std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(req), ec);
  if (ec)
    return "write: " + ec.message();
  auto buf = boost::asio::dynamic_buffer(pending);
  const size_t head = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec)
    return "read: " + ec.message();
  size_t length = 0;
  const auto at = pending.find("Content-Length:");
  if (at != std::string::npos && at < head)
    length = std::stoul(pending.substr(at + 15));
  while (pending.size() < head + length && !ec) {
    char b[4096];
    const size_t n = s.read_some(boost::asio::buffer(b), ec);
    pending.append(b, n);
  }
  std::string answer = pending.substr(0, head + length);
  pending.erase(0, head + length);
  return answer;
}

void limit(int fd) {
  const timeval t{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + i / 65536) % 251); }

// A TCP echo service in the device LAN, one connection at a time, with plain calls and time
// limits so that a stalled path fails the test instead of hanging it.
class Echo {
 public:
  Echo(const NatBed &bed, uint16_t port) {
    std::promise<int> up;
    t_ = std::thread([&, port] {
      auto g = bed.enter(NatBed::Side::Device);
      const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, bed.deviceAddr(), &a.sin_addr);
      const int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) {
        ::close(l);
        up.set_value(-1);
        return;
      }
      listen_ = l;
      up.set_value(l);
      for (int c; (c = ::accept(l, nullptr, nullptr)) >= 0;) {
        limit(c);
        char b[65536];
        for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;) {
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(c, b + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      }
    });
    ok_ = up.get_future().get() >= 0;
  }
  ~Echo() {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    t_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ok_; }

 private:
  std::thread t_;
  int listen_ = -1;
  bool ok_ = false;
};

// Sends n patterned bytes through the mapped port while reading the echo; "" when every byte
// came back in order, else what went wrong.
std::string echo_through(uint16_t port, size_t n) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect";
  }
  limit(fd);
  std::atomic<bool> write_failed{false};
  std::thread writer([&] {
    std::vector<uint8_t> b(65536);
    for (size_t sent = 0; sent < n;) {
      const size_t k = std::min(b.size(), n - sent);
      for (size_t i = 0; i < k; ++i) b[i] = pattern(sent + i);
      for (size_t off = 0; off < k;) {
        const ssize_t w = ::send(fd, b.data() + off, k - off, MSG_NOSIGNAL);
        if (w <= 0) {
          write_failed = true;
          return;
        }
        off += static_cast<size_t>(w);
      }
      sent += k;
    }
  });
  std::string why;
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < n && why.empty()) {
    const ssize_t r = ::recv(fd, b.data(), b.size(), 0);
    if (r <= 0) {
      why = "echo stopped after " + std::to_string(got) + " of " + std::to_string(n) + " bytes";
      break;
    }
    for (ssize_t i = 0; i < r && why.empty(); ++i)
      if (b[static_cast<size_t>(i)] != pattern(got + static_cast<size_t>(i)))
        why = "byte " + std::to_string(got + static_cast<size_t>(i)) + " differs";
    got += static_cast<size_t>(r);
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  if (why.empty() && write_failed)
    why = "write failed";
  return why;
}

}  // namespace

TEST(NatMapping, PortPreservingNatChoosesBatchFdAndCurlRidesThePunchedPath) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::PortPreserving);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  ASSERT_TRUE(b.wait_log("add_stun_successed_list", 15s)) << b.log();
  const std::string log = b.log();
  EXPECT_TRUE(has(log, "<notify_start_batch_fd>"));
  EXPECT_FALSE(has(log, "<notify_start_batch_port>"));
  const auto r = b.curl(kPath);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.body, kAnswer)) << r.body;
  EXPECT_TRUE(b.wait_log("<process_task_add>, find_stun_success", 5s));
}

TEST(NatMapping, SymmetricNatChoosesBatchPortAndTheRelayCarriesCurl) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::FullyRandom);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  ASSERT_TRUE(b.wait_log("<notify_start_batch_port>", 15s)) << b.log();
  EXPECT_FALSE(has(b.log(), "<notify_start_batch_fd>"));
  const auto r = b.curl(kPath);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.body, kAnswer)) << r.body;
  EXPECT_TRUE(b.wait_log("find_turn_success", 10s)) << b.log();
  EXPECT_FALSE(has(b.log(), "<process_task_add>, find_stun_success"));
}

// Requests whose request line carries credentials (a query, the user-info of an absolute target)
// through the mapped port, over the punched path and over the relay: the device gets them and
// answers, and no line of the library's log shows a secret, from the channel's start to its end.
TEST(NatMapping, RequestSecretsAreLoggedOnNoPath) {
  SKIP_WITHOUT_BED();
  struct Case {
    const char *name;
    NatBed::Variant variant;
    const char *path_line;  // the line that shows which path took the connections
  };
  const char *const requests[] = {
      "GET /API/Login/Range?user=admin&pwd=S3CRET&token=T0KEN9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET http://admin:Pa55w0rd@127.0.0.1/API/Login/Range HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const Case c : {Case{"punched", NatBed::Variant::PortPreserving, "<ptcp_io::connect> success"},
                       Case{"relay", NatBed::Variant::UdpDropped, "find_turn_success"}}) {
    SCOPED_TRACE(c.name);
    MappingBed b(c.variant);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.start_devsim());
    ASSERT_EQ(b.map(kPort), 0);
    if (c.variant == NatBed::Variant::PortPreserving) {
      ASSERT_TRUE(b.wait_log("add_stun_successed_list", 15s)) << b.log();
    }
    size_t closed = 0;
    for (const char *request : requests) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), kPort});
      limit(s.native_handle());
      boost::asio::write(s, boost::asio::buffer(std::string(request)));
      std::string answer;
      boost::system::error_code ec;
      boost::asio::read_until(s, boost::asio::dynamic_buffer(answer), "\r\n", ec);
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer << ec.message();
      s.close();
      ++closed;
      // The connection's end has gone through the session.
      auto removed = [&] {
        const std::string log = b.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("handle_local_tcp_client_net_status, err:close", at)) != std::string::npos; ++at) ++n;
        return n >= closed;
      };
      for (auto end = std::chrono::steady_clock::now() + 20s; !removed() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(removed());
    }
    std::string log = b.log();
    EXPECT_TRUE(has(log, c.path_line)) << log;
    EXPECT_TRUE(has(log, "GET /API/LOGIN/RANGE?*** HTTP/1.1")) << log;
    EXPECT_TRUE(has(log, "GET HTTP://***@127.0.0.1/API/LOGIN/RANGE HTTP/1.1")) << log;
    for (auto &ch : log) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char *secret : {"S3CRET", "T0KEN9", "PA55W0RD"}) EXPECT_FALSE(has(log, secret)) << secret;
  }
}

// Each connection takes one relayed path; the device registers a fresh link for the next.
TEST(NatMapping, WithUdpDroppedTheRelayCarriesEveryConnection) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  for (int i = 0; i < 2; ++i) {
    const auto r = b.curl(kPath);
    EXPECT_EQ(r.exit_code, 0) << i;
    EXPECT_TRUE(has(r.body, kAnswer)) << i << ": " << r.body;
  }
  EXPECT_GE(b.relay_pairs(), 2);
  EXPECT_FALSE(has(b.log(), "add_stun_successed_list"));
}

// Punching succeeds only after the relay has carried the connection's first exchange: the punched
// path then takes it over (change request, acknowledgement, the relay's end) and the same
// connection goes on over it. The STUN servers hold the pairing until then, so however late a
// loaded machine runs the bed, the connection starts on the relay.
TEST(NatMapping, RelayedConnectionMovesToThePunchedPathWhenPunchingSucceedsLater) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::PortPreserving);
  ASSERT_TRUE(b.ok()) << b.error();
  b.hold_punching(true);
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  // The test thread lives in the client LAN (map() entered it): this socket is the application.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), kPort});
  std::string pending;
  const std::string first = exchange(s, pending);
  EXPECT_TRUE(has(first, kAnswer)) << first;
  // The library logs through a queue of its own: its lines are awaited.
  EXPECT_TRUE(b.wait_log("find_turn_success", 10s)) << b.log();
  ASSERT_FALSE(has(b.log(), "add_stun_successed_list"));
  b.hold_punching(false);
  ASSERT_TRUE(b.wait_log("add_stun_successed_list", 20s)) << b.log();
  ASSERT_TRUE(b.wait_log("recv_change_ack", 10s)) << b.log();
  ASSERT_TRUE(b.wait_log("<stop_cache_msg> end, had_err:false", 10s)) << b.log();
  EXPECT_FALSE(has(b.log(), "recv_unknown_type"));
  EXPECT_EQ(b.relay_end_requests(), 1);
  const std::string second = exchange(s, pending);
  EXPECT_TRUE(has(second, kAnswer)) << second;
  EXPECT_EQ(b.relay_end_requests(), 1);
}

// Much more than the paths' queues hold, both ways at once, over each path alone: the
// application's connection waits while a queue is full, and not a byte is lost or reordered.
TEST(NatMapping, BulkEchoArrivesWholeOverThePunchedPathAndTheRelay) {
  SKIP_WITHOUT_BED();
  struct Case {
    const char *name;
    NatBed::Variant variant;
    bool relay;
  };
  for (const Case c : {Case{"punched", NatBed::Variant::PortPreserving, false},
                       Case{"relay", NatBed::Variant::UdpDropped, true}}) {
    mappingbed::Settings s;
    s.relay = c.relay;
    MappingBed b(c.variant, s);
    ASSERT_TRUE(b.ok()) << b.error();
    Echo echo(b.bed(), 7100);
    ASSERT_TRUE(echo.ok());
    ASSERT_TRUE(b.start_devsim({"--set", std::string("p2pv1.target.1=") + b.bed().deviceAddr() + ":7100"}));
    ASSERT_EQ(b.map(kPort), 0) << c.name;
    if (!c.relay) {
      ASSERT_TRUE(b.wait_log("add_stun_successed_list", 15s)) << c.name;
    }
    EXPECT_EQ(echo_through(kPort, 24u << 20), "") << c.name;
    EXPECT_EQ(has(b.log(), "<process_task_add>, find_stun_success"), !c.relay) << c.name;
  }
}
