// The loopback listener and its local clients: head recognition, limits, delayed stop.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "session_fakes.h"
#include "v1/common/local_tcp.h"
#include "shared/log.h"

using namespace p2p_test;
using namespace std::chrono_literals;

namespace local_tcp_test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

buffer bytes(const std::string &s) {
  buffer b;
  (void)b.append(s.data(), s.size());
  return b;
}

std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

struct head_case {
  const char *name;
  std::string input;
  int result;            // 1 over, 0 wait, -1 refused
  std::string head;
  size_t left;           // bytes left readable (what is forwarded)
};

void PrintTo(const head_case &c, std::ostream *os) { *os << c.name; }

class HeadParse : public ::testing::TestWithParam<head_case> {};

TEST_P(HeadParse, RecognisesTheHead) {
  const auto &c = GetParam();
  buffer b = bytes(c.input);
  std::string head;
  EXPECT_EQ(local_tcp_client::parse_head_msg(b, head, 4096), c.result);
  EXPECT_EQ(head, c.head);
  EXPECT_EQ(b.readable_bytes(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeadParse,
    ::testing::Values(
        head_case{"get_line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1, "GET / HTTP/1.1", 27},
        head_case{"lower_case", "get /a http/1.0\r\n\r\n", 1, "GET /A HTTP/1.0", 19},
        head_case{"get_split", "GET", 0, "", 3},
        head_case{"post", "POST /x HTTP/1.1\r\n", 1, "POST /X HTTP/1.1", 18},
        head_case{"private_conn", "WZP2PMSG" + le32(8) + "[conn]x" + std::string(1, '\0') + "tail", 1, "[conn]x", 4},
        head_case{"private_partial_magic", "WZP2P", 0, "", 5},
        head_case{"private_whole_first", "WZP2PMSG" + le32(8) + "[con", 0, "", 16},
        head_case{"private_length_zero", "WZP2PMSG" + le32(0) + "abcd", -1, "", 16},
        head_case{"private_length_huge", "WZP2PMSG" + le32(0x40000000) + "abcd", -1, "", 16},
        head_case{"hello", "HELLO", 1, "", 5},
        head_case{"tls_hello", std::string("\x16\x03\x01\x02\x00\x01", 6), 1, "", 6},
        head_case{"empty", "", 1, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The query and the user-info part of an absolute target carry credentials; masking what is
// masked already changes nothing.
TEST(HeadParse, SecretsOfRequestLineAreNotLogged) {
  const std::pair<const char *, const char *> cases[] = {
      {"GET /CGI?USER=ADMIN&PWD=SECRET HTTP/1.1", "GET /CGI?*** HTTP/1.1"},
      {"GET /A HTTP/1.1", "GET /A HTTP/1.1"},
      {"[conn]x", "[conn]x"},
      {"GET http://admin:Pa55w0rd@127.0.0.1/abs HTTP/1.1", "GET http://***@127.0.0.1/abs HTTP/1.1"},
      {"GET HTTP://ADMIN:PA55W0RD@127.0.0.1/ABS?PWD=S3CRET HTTP/1.1", "GET HTTP://***@127.0.0.1/ABS?*** HTTP/1.1"},
      {"GET http://admin@host?x=1 HTTP/1.1", "GET http://***@host?*** HTTP/1.1"},
      {"GET http://a:b@c@host HTTP/1.1", "GET http://***@host HTTP/1.1"},
      {"GET http://host/a@b HTTP/1.1", "GET http://host/a@b HTTP/1.1"},
      {"GET http://host:8080/ HTTP/1.1", "GET http://host:8080/ HTTP/1.1"},
      {"POST rtsp://u:p@10.0.0.1:554/s", "POST rtsp://***@10.0.0.1:554/s"},
      {"GET http:///a HTTP/1.1", "GET http:///a HTTP/1.1"},
  };
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(mask_request_query(in), want) << in;
    EXPECT_EQ(mask_request_query(want), want) << want;
  }
}

// A mapping whose relay succeeded, for real connections to its listener.
struct live_map {
  session_bed bed;
  std::shared_ptr<session_p2p> s;
  std::ostringstream log_text;
  asio::io_context io;
  uint16_t port = 0;
  live_map() {
    log::instance().start("", 20, 3, {std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text, true)});
    s = bed.make("AB1234567");
    EXPECT_EQ(s->start_outside(), 0);
    v0test::bounded_call map([s = s] { return s->start_port_mapping(R"({"protocol":"http"})"); });
    EXPECT_TRUE(v0test::holds_within([&] { return bed.on_loop([&] { return bed.turns.size(); }) > 0; }));
    bed.on_loop([&] { return bed.turns.at(0)->report(notify_success); });
    EXPECT_EQ(map.result(), std::optional<int>(0));
    port = bed.on_loop([&] { return s->listening_port(); });
  }
  ~live_map() { log::instance().release(); }
  tcp::socket connect() {
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    return sock;
  }
  // Waits until the peer closes; false on time-out.
  static bool closes(tcp::socket &sock, std::chrono::milliseconds within) {
    sock.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + within;
    char c[4096];
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      sock.read_some(asio::buffer(c), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset)
        return true;
      if (ec && ec != asio::error::would_block)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::shared_ptr<app_connection> task_net(uint32_t *id = nullptr) {
    for (int i = 0; i < 300; ++i) {
      auto r = bed.on_loop([&]() -> std::pair<uint32_t, std::shared_ptr<app_connection>> {
        if (s->all_tasks().empty())
          return {0, nullptr};
        return {s->all_tasks().begin()->first, s->all_tasks().begin()->second.net};
      });
      if (r.second) {
        if (id)
          *id = r.first;
        return r.second;
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
};

bool contains_any_case(const std::string &text, const std::string &upper) {
  std::string t = text;
  for (auto &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t.find(upper) != std::string::npos;
}

// The head enters the task and the paths masked (every later line prints it from there); the
// bytes the application sent are carried unchanged.
TEST(LocalTcp, ListensOnLoopbackAndReportsTheConnectionWithoutItsSecrets) {
  struct Case {
    std::string request;
    std::string head;  // as the task, the channels and the label hold it
  };
  const Case cases[] = {
      {"GET /cgi?user=admin&pwd=topsecret HTTP/1.1\r\n\r\n", "GET /CGI?*** HTTP/1.1"},
      {"GET http://admin:Pa55w0rd@127.0.0.1/abs HTTP/1.1\r\n\r\n", "GET HTTP://***@127.0.0.1/ABS HTTP/1.1"},
      {"POST http://admin:Pa55w0rd@127.0.0.1/abs?token=topsecret HTTP/1.1\r\n\r\n",
       "POST HTTP://***@127.0.0.1/ABS?*** HTTP/1.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    live_map m;
    ASSERT_NE(m.port, 0);
    auto sock = m.connect();
    asio::write(sock, asio::buffer(c.request));
    auto net = m.task_net();
    ASSERT_TRUE(net);
    EXPECT_EQ(m.bed.on_loop([&] { return m.s->all_tasks().begin()->second.msg; }), c.head);
    std::string head;
    const std::string sent = m.bed.on_loop([&] {
      std::string bytes;
      for (auto &f : net->steal_first_cached_msg(head))
        bytes.append(reinterpret_cast<const char *>(f.peek()) + 5, f.readable_bytes() - 5);
      return bytes;
    });
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(sent, c.request);
    EXPECT_NE(m.bed.on_loop([&] { return m.s->last_local_client(); }).find("msg:" + c.head), std::string::npos);
    log::instance().release();
    for (const char *secret : {"TOPSECRET", "PA55W0RD", "ADMIN"})
      EXPECT_FALSE(contains_any_case(m.log_text.str(), secret)) << secret << "\n" << m.log_text.str();
    EXPECT_NE(m.log_text.str().find(c.head), std::string::npos);
  }
}

TEST(LocalTcp, RefusedHeadLengthClosesTheConnection) {
  live_map m;
  auto sock = m.connect();
  asio::write(sock, asio::buffer("WZP2PMSG" + le32(0) + "abcd"));
  EXPECT_TRUE(live_map::closes(sock, 3s));
}

TEST(LocalTcp, CapsLiveConnectionsAndClosesIdleOnes) {
  auto &lim = local_tcp_limits::instance();
  const auto saved = lim;
  lim.max_clients = 2;
  lim.idle_timeout = 400ms;
  {
    live_map m;
    auto a = m.connect();
    auto b = m.connect();
    std::this_thread::sleep_for(100ms);
    auto c = m.connect();
    EXPECT_TRUE(live_map::closes(c, 2s));  // over the cap: closed at once
    // The two silent ones are closed once idle.
    EXPECT_TRUE(live_map::closes(a, 3s));
    EXPECT_TRUE(live_map::closes(b, 3s));
  }
  lim = saved;
}

TEST(LocalTcp, DelayedStopWritesWaitingDataThenCloses) {
  live_map m;
  auto sock = m.connect();
  asio::write(sock, asio::buffer(std::string("[x]")));
  auto net = m.task_net();
  ASSERT_TRUE(net);
  m.bed.on_loop([&] {
    for (int i = 0; i < 3; ++i) net->send_in_loop(bytes("part" + std::to_string(i)));
    net->unbind_p2p();
    net->unbind_p2p();  // a second unbind does nothing
    return 0;
  });
  std::string got;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "part0part1part2");
  log::instance().release();
  EXPECT_NE(m.log_text.str().find("mark_delay_stop, but_send_buf_is_empty"), std::string::npos);
}

TEST(LocalTcp, DelayedStopEndsAfterItsTimeWhenTheApplicationDoesNotRead) {
  auto &lim = local_tcp_limits::instance();
  const auto saved = lim;
  lim.delay_stop = 300ms;
  {
    live_map m;
    auto sock = m.connect();
    asio::write(sock, asio::buffer(std::string("[x]")));
    auto net = m.task_net();
    ASSERT_TRUE(net);
    m.bed.on_loop([&] {
      for (int i = 0; i < 64; ++i) net->send_in_loop(bytes(std::string(256 * 1024, 'z')));
      net->unbind_p2p();
      return 0;
    });
    // The task goes when its delayed stop ends.
    for (int i = 0; i < 1000 && !m.bed.on_loop([&] { return m.s->all_tasks().empty(); }); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.bed.on_loop([&] { return m.s->all_tasks().empty(); }));
    log::instance().release();
    EXPECT_NE(m.log_text.str().find("3s_timeout_for_delay_stop"), std::string::npos);
  }
  lim = saved;
}

TEST(LocalTcp, ClosingReportsOnceAndStoppingServerStopsClients) {
  live_map m;
  auto sock = m.connect();
  asio::write(sock, asio::buffer(std::string("HELLO")));
  uint32_t id = 0;
  ASSERT_TRUE(m.task_net(&id));
  sock.close();
  for (int i = 0; i < 300 && !m.bed.on_loop([&] { return m.s->all_tasks().empty(); }); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(m.bed.on_loop([&] { return m.s->all_tasks().empty(); }));
  auto other = m.connect();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.s->stop_port_mapping(nullptr), 0);
  EXPECT_TRUE(live_map::closes(other, 3s));
}

}  // namespace

// Each local client puts its label into the session before it reports its connect and its close.
TEST(LocalTcp, ClientLabelIsTheSessionsLastReporterOnConnectAndClose) {
  live_map m;
  // The expected label of the client of task id.
  auto label_of = [&](uint32_t id, const std::string &msg) {
    const void *c = m.bed.on_loop([&]() -> const void * {
      auto it = m.s->all_tasks().find(id);
      return it == m.s->all_tasks().end() ? nullptr : dynamic_cast<local_tcp_client *>(it->second.net.get());
    });
    return fmt::format("this:{}, did:AB1234567, msg:{}", c, msg);
  };
  auto wait_tasks = [&](size_t n) {
    for (int i = 0; i < 300 && m.bed.on_loop([&] { return m.s->all_tasks().size(); }) != n; ++i)
      std::this_thread::sleep_for(10ms);
    return m.bed.on_loop([&] { return m.s->all_tasks().size(); }) == n;
  };
  auto last = [&] { return m.bed.on_loop([&] { return m.s->last_local_client(); }); };

  auto a = m.connect();
  asio::write(a, asio::buffer(std::string("GET /a?pwd=topsecret HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(wait_tasks(1));
  const uint32_t id_a = m.bed.on_loop([&] { return m.s->all_tasks().begin()->first; });
  const std::string label_a = label_of(id_a, "GET /A?*** HTTP/1.1");
  EXPECT_EQ(last(), label_a);

  auto b = m.connect();
  asio::write(b, asio::buffer("WZP2PMSG" + le32(8) + "[conn]b" + std::string(1, '\0')));
  ASSERT_TRUE(wait_tasks(2));
  const uint32_t id_b = m.bed.on_loop([&] { return m.s->all_tasks().rbegin()->first; });
  const std::string label_b = label_of(id_b, "[conn]b");
  EXPECT_NE(label_b, label_a);
  EXPECT_EQ(last(), label_b);

  a.close();
  ASSERT_TRUE(wait_tasks(1));
  EXPECT_EQ(last(), label_a);  // the close of a reported last
  EXPECT_EQ(last().find("topsecret"), std::string::npos);
}
}  // namespace local_tcp_test
