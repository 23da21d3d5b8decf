// The punching manager with a scripted router on loopback: token, punch call, settings reply,
// punching through the STUN simulator to an answering device, batch fd sockets, the punch log
// and result calls, the second winner, reply faults, and batch port drawing.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "../loop_thread.h"
#include "StunSim.h"
#include "v1/stun/session_stun_mng_impl.h"

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_p2p_v1;
using bytes = std::vector<uint8_t>;
using sclock = std::chrono::steady_clock;

namespace {

using p2p_test::Loop;
using p2p_test::wait_for;

// Records the manager's calls and plays the router's side by hand: a test waits until the punch
// call is recorded, then feeds answers to its callback with reply(). The mutex is needed because
// the test thread reads the list while the manager is running.
struct Router : router_calls {
  uint32_t call(call_param c) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(c));
    // Numbers start at 1 for each Router, so the punch call, being the first, gets 1. That is why
    // reply() uses seq 1 by default, and why 2 is taken as a mismatch.
    return next++;
  }
  int cancel(const std::string &, uint32_t) override { return 0; }
  int borrow_token(token_callback_info req, bool) override {
    if (refuse)
      return -23;
    // The token arrives on a thread of its own, with its own copy of the request, so the callback
    // may run before or after this function returns. On refusal it is not called at all.
    std::thread([req]() mutable { req.cb(req); }).detach();
    return 0;
  }
  void return_token(uint32_t, bool) override { ++returned; }
  // Answers the first recorded call, whatever calls came later. at(0) throws when there is none,
  // so tests wait for the punch call first. It may be used several times for one attempt, as with
  // a LAN list followed by the settings.
  void reply(const std::string &body, uint32_t seq = 1) {
    call_param c;
    {
      std::lock_guard<std::mutex> l(m);
      // Copied under the lock but called after it is released: a callback that made a router call
      // on this thread would otherwise lock the same mutex twice.
      c = calls.at(0);
    }
    const std::string head = R"({"ret":"ok","msg":"/iot/p2p/punch"})";
    sess_callback_info i;
    // The info holds bare pointers into head and body, which are valid only until the callback
    // returns.
    i.head = head.data();
    i.head_len = static_cast<uint32_t>(head.size());
    i.body = body.data();
    i.body_len = static_cast<uint32_t>(body.size());
    i.seq = seq;
    c.cb(i);
  }
  std::vector<call_param> all() {
    // Returns a copy, so the caller can inspect it without the lock while more calls come in.
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  std::mutex m;
  std::vector<call_param> calls;
  uint32_t next = 1;
  bool refuse = false;
  std::atomic<int> returned{0};
};

class Mng : public session_stun_mng_impl {
 public:
  using session_stun_mng_impl::session_stun_mng_impl;
  // Takes the place of the normal report so that results are kept for the test instead of going to
  // a client.
  int report(notify_status_info info) override {
    std::lock_guard<std::mutex> l(m);
    reports.push_back(info);
    return 0;
  }
  std::vector<notify_status_info> got() {
    std::lock_guard<std::mutex> l(m);
    return reports;
  }
  std::mutex m;
  std::vector<notify_status_info> reports;
};

// A device that registers with the STUN servers and answers syns on one UDP socket.
struct Device {
  boost::asio::io_context io;
  udp::socket s{io, udp::endpoint(make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop{false};
  std::atomic<int> heartbeats{0};
  std::thread t;
  // Registers from the same socket that later answers syns, so the endpoint the servers see is the
  // one to punch. random must equal the value in the settings, since that is what pairs the device
  // with the manager.
  Device(std::vector<uint16_t> stun_ports, uint64_t random) {
    s.non_blocking(true);
    // Type byte, payload length 8 in four bytes with the low one first, then random in the same
    // byte order: 777 is 0x0309 and goes out as 09 03 and six zeros.
    bytes reg{p2psim::StunSim::kDeviceRegister, 8, 0, 0, 0};
    for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(random >> (8 * i)));
    for (uint16_t p : stun_ports) s.send_to(boost::asio::buffer(reg), udp::endpoint(make_address("127.0.0.1"), p));
    // Started last, after the registrations are sent, so the constructor and the thread don't use
    // the socket at the same time.
    t = std::thread([this] { run(); });
  }
  ~Device() {
    stop = true;
    // A std::thread still joinable when destroyed ends the process, and the thread uses the
    // socket, so it must finish before the members go.
    t.join();
  }
  void run() {
    bytes b(2048);
    while (!stop) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = s.receive_from(boost::asio::buffer(b), from, 0, ec);
      // The socket is non-blocking, so an empty queue comes back as an error. The short sleep
      // keeps the loop from spinning and lets it see stop within a few milliseconds.
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // 15 is the 5-byte head plus a syn's fixed part of 10: descriptor 4, address 4, port 2. The
      // answer echoes that descriptor and destination to the endpoint the syn came from.
      if (n >= 15 && b[0] == stun_type::syn) {
        auto f = stun_msg::read_syn(b.data(), n);
        if (f)
          s.send_to(boost::asio::buffer(stun_msg::synack(f->fd, f->dst, 0xFFFF)), from, 0, ec);
      } else if (n >= 5 && b[0] == stun_type::heartbeat) {
        ++heartbeats;
      }
    }
  }
};

struct Sims {
  boost::asio::io_context io;
  p2psim::StunSim a{io, make_address("127.0.0.1"), 0}, b{io, make_address("127.0.0.1"), 0};
  // Declared last so that io and both simulators exist before the thread starts to run them.
  std::thread t{[this] {
    // Without the work guard, run() would return as soon as nothing was pending. With it, only the
    // stop() in the destructor ends the thread.
    auto w = boost::asio::make_work_guard(io);
    io.run();
  }};
  ~Sims() {
    io.stop();
    t.join();
  }
};

class StunMng : public ::testing::Test {
 protected:
  // The client pointer is empty, so results are visible only through Mng::report and the calls
  // recorded by the router. The token is borrowed after this returns, so callers wait for the
  // punch call.
  std::shared_ptr<Mng> start(bool easy = false) {
    auto m = std::make_shared<Mng>(loop.io, "did1", std::weak_ptr<client_base>(), 11, "http", 0, easy, router);
    m->start("test", 0);
    return m;
  }
  // Two servers on one address, told apart by port. extra is inserted before the closing brace and
  // must begin with a comma, as in ",\"report_log\":true".
  std::string settings(const std::string &extra = "") {
    return "{\"server_list\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sims.a.port()) +
           "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sims.b.port()) +
           "}],\"uuid\":\"punch-token-1\",\"random\":777,\"create_time\":4000,\"client_heartbeat_timeout\":"
           "20000,\"retransmit\":[100,200],\"socket_number\":3,\"send_packet_us\":200,\"times_per_ip\":3" +
           extra + "}";
  }
  // A manager with settings whose servers know no device: they answer the verify codes and
  // report nothing, so its primary socket runs and punches nobody.
  void start_unpaired(std::shared_ptr<Mng> &m) {
    m = start();
    ASSERT_TRUE(wait_for([&] { return router->all().size() == 1; }));
    router->reply(settings());
    // Manager state is read through loop.call, on the loop's thread. fd0() is tested for null
    // first because this polls while the settings may still be in progress.
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return m->fd0() && m->fd0()->status() == success; }); }));
  }
  // A batch address nobody answers at.
  const batch_domain_port kDiscard{"127.0.0.1", 9, *stun_msg::parse_ipv4("127.0.0.1")};
  Loop loop;
  Sims sims;
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

}  // namespace

TEST_F(StunMng, PortPreservingPathPunchesWithBatchFdAndReportsOneWinner) {
  // Registered before the manager starts, so the servers already know the device when the verify
  // codes arrive.
  Device dev({sims.a.port(), sims.b.port()}, 777);
  auto m = start();
  ASSERT_TRUE(wait_for([&] { return router->all().size() == 1; }));
  const auto punch = router->all()[0];
  EXPECT_EQ(punch.msg, "/iot/p2p/punch");
  // The match includes the blanks around the colon, so it depends on how the body is formatted as
  // well as on its content.
  EXPECT_NE(punch.body.find("\"is_easy_punch\" : false"), std::string::npos) << punch.body;
  // report_log adds the call to /iot/p2p/punch/log. Together with the punch and the result that
  // makes three, the log going before the result.
  router->reply(settings(",\"report_log\":true"));
  ASSERT_TRUE(wait_for([&] { return !m->got().empty(); }));
  const auto r = m->got();
  EXPECT_EQ(r[0].status, 1);
  EXPECT_FALSE(r[0].is_turn);
  EXPECT_EQ(r[0].uuid, "punch-token-1");
  // The report can come before the first heartbeat, so this waits. A heartbeat at the device shows
  // that the winning path stays in use.
  EXPECT_TRUE(wait_for([&] { return dev.heartbeats > 0; }));
  loop.call([&] {
    // Both servers saw the device at one endpoint: the NAT keeps its mapping, batch fd mode.
    EXPECT_TRUE(m->batch_fd_started());
    EXPECT_FALSE(m->batch_port_started());
    EXPECT_NE(m->winner(), nullptr);
    EXPECT_EQ(m->fdx_count(), 0u);  // the losers are gone
    EXPECT_EQ(m->punch_log()["result"].asString(), "ok");
    EXPECT_FALSE(m->punch_log()["status"]["stun"].empty());
    return 0;
  });
  const auto calls = router->all();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].msg, "/iot/p2p/punch/log");
  EXPECT_EQ(calls[2].msg, "/iot/p2p/punch/result");
  EXPECT_NE(calls[2].body.find("true"), std::string::npos);
  EXPECT_EQ(router->returned, 1);
  m->stop("test", {}, 0, true);
}

TEST_F(StunMng, ReportLogOffSendsOnlyTheResultAndLanListsReachThePrimarySession) {
  Device dev({sims.a.port(), sims.b.port()}, 777);
  auto m = start();
  ASSERT_TRUE(wait_for([&] { return router->all().size() == 1; }));
  // The LAN list may come before the settings: it goes to the primary session.
  router->reply("{\"candidate\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(dev.s.local_endpoint().port()) +
                "}]}");
  // A second answer to the same call with the same number: the LAN list did not end the attempt.
  // Being first, it is entry 0 of the "iot" part of the punch log checked below.
  router->reply(settings());
  ASSERT_TRUE(wait_for([&] { return !m->got().empty(); }));
  EXPECT_EQ(m->got()[0].status, 1);
  const auto calls = router->all();
  // Without report_log only the punch and its result are sent.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].msg, "/iot/p2p/punch/result");
  EXPECT_EQ(loop.call([&] { return m->punch_log()["status"]["iot"][0]["msg"].asString(); }), "recv_lan_list");
  m->stop("test", {}, 0, true);
}

TEST_F(StunMng, RefusedTokenStopsWithoutReport) {
  // Must be set before start(), which is what leads to borrow_token. The -23 ends the attempt
  // before any router call, so there is nothing to report.
  router->refuse = true;
  auto m = start();
  ASSERT_TRUE(wait_for([&] { return !loop.call([&] { return m->is_running(); }); }));
  EXPECT_TRUE(router->all().empty());
  EXPECT_TRUE(m->got().empty());
}

TEST_F(StunMng, RouterFaultsFailTheAttempt) {
  struct Case {
    std::string body;
    uint32_t seq;
    std::string want;
    // The expected black_time: after_try 30 gives 30, and the other faults give 0.
    uint32_t after;
  };
  const std::vector<Case> cases = {
      {"{\"after_try\":30}", 1, "recv_after_try:30", 30},
      {"{\"server_list\":[]}", 1, "<init_stun_info> failed", 0},
      {"{\"x\":1}", 1, "no_server_list_or_candidate_in_callback_info", 0},
      {"{\"x\":1}", 2, "seq_is_not_equal:2-1", 0},
  };
  for (const auto &c : cases) {
    // A new router for each case, so that numbering starts at 1 again, calls.at(0) is this case's
    // punch and the returned count starts from 0. The last two cases share a body and differ only
    // in seq, which shows that the number is checked before the body.
    router = std::make_shared<Router>();
    auto m = start();
    ASSERT_TRUE(wait_for([&] { return router->all().size() == 1; }));
    router->reply(c.body, c.seq);
    ASSERT_TRUE(wait_for([&] { return !m->got().empty(); })) << c.want;
    const auto r = m->got()[0];
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.msg.find(c.want), std::string::npos) << r.msg;
    EXPECT_EQ(r.black_time, c.after);
    // The token may come back after the report is seen, so it is waited for rather than checked at
    // once.
    EXPECT_TRUE(wait_for([&] { return router->returned == 1; }));
  }
}

TEST_F(StunMng, BatchPortsAreDistinctAndWalkedFromTheSecond) {
  // Batch port mode is started by hand with one listed address.
  std::shared_ptr<Mng> m;
  ASSERT_NO_FATAL_FAILURE(start_unpaired(m));
  loop.call([&] {
    // Done on the loop's thread because the manager and its sessions use the config there. The
    // list must be filled before the notification that reads it.
    m->config()->batch_port_list.push_back(kDiscard);
    m->notify_start_batch_port();
    m->notify_start_batch_port();  // once only
    return 0;
  });
  const auto ports = loop.call([&] { return m->batch_ports(); });
  ASSERT_EQ(ports.size(), 3u);
  // The set drops duplicates, so a size of 3 means that all the ports drawn for socket_number 3
  // differ.
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 3u);
  for (uint16_t p : ports) EXPECT_GE(p, 1024);
  // One listed address times three ports gives three recorded syns.
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return m->fd0()->candidates().batch_syns().size(); }) == 3; }));
  loop.call([&] {
    const auto &c = m->fd0()->candidates();
    // The walk begins at index 1, so ports[1] carries number 1, and ports[0] must not be stamped
    // before it.
    const auto *first = c.find("127.0.0.1", ports[1], false);
    const auto *last = c.find("127.0.0.1", ports[0], false);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(last, nullptr);
    // A failed EXPECT does not leave the lambda, so the pointers are tested again before use.
    // ASSERT can't be used here because the lambda returns a value.
    if (first && last) {
      EXPECT_EQ(first->number, 1u);
      EXPECT_EQ(first->type, batch_port_addr);
      EXPECT_LE(first->first_syn_time, last->first_syn_time);
    }
    return 0;
  });
  m->stop("test", {}, 0, true);
}

// Every socket of a batch, and the primary one, gets each kind of datagram from a stranger on
// loopback: an endpoint the punch never addressed, carrying none of its identifiers. Each is
// dropped: no socket stops or answers, nothing is learnt, nobody wins, nothing is reported.
TEST_F(StunMng, StrangersDatagramsChangeNoSocketOfABatch) {
  std::shared_ptr<Mng> m;
  ASSERT_NO_FATAL_FAILURE(start_unpaired(m));
  loop.call([&] {
    m->config()->batch_fd_list.push_back(kDiscard);
    m->notify_start_batch_fd();
    return 0;
  });
  const auto sockets = loop.call([&] {
    // The three batch sessions plus the primary one make the four sockets expected below.
    auto all = m->fdx_sessions();
    all.push_back(m->fd0());
    return all;
  });
  ASSERT_EQ(sockets.size(), 4u);
  for (const auto &s : sockets)
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->status() == success; }); }));

  boost::asio::io_context io;
  // Two separate endpoints: the witness will be learnt by every socket, and that must not make the
  // stranger known too.
  udp::socket stranger(io, udp::endpoint(make_address("127.0.0.1"), 0)), witness(io, udp::endpoint(make_address("127.0.0.1"), 0));
  const auto me = stun_msg::endpoint4{*stun_msg::parse_ipv4("127.0.0.1"), stranger.local_endpoint().port()};
  struct Kind {
    const char *name;
    // Takes the target's descriptor so that the synack can carry the right one. It still has to be
    // dropped, because the destination it echoes is the stranger's and not one that was addressed.
    std::function<bytes(uint32_t fd)> make;
  };
  const Kind kinds[] = {
      {"ok", [](uint32_t) { return stun_msg::ok(); }},
      {"candidate", [&](uint32_t) { return stun_msg::candidate(me, me); }},
      {"heartbeat", [](uint32_t) { return stun_msg::heartbeat(); }},
      {"null", [](uint32_t) { return stun_msg::null_msg(); }},
      {"null with another uuid", [](uint32_t) { return stun_msg::null_msg("punch-token-2"); }},
      {"syn", [&](uint32_t) { return stun_msg::syn(7, me, "punch-token-2"); }},
      {"synack echoing the stranger", [&](uint32_t fd) { return stun_msg::synack(fd, me, 0xFFFF); }},
      {"verify code", [](uint32_t) { return stun_msg::verify_code(100, 5000, 777); }},
      {"candidate ack", [](uint32_t) { return stun_msg::candidate_ack(777); }},
      {"data", [](uint32_t) {
         auto d = stun_msg::data_head();
         d.insert(d.end(), 24, 0);
         return d;
       }},
      {"unknown type", [](uint32_t) { return bytes{0x42, 0, 0, 0, 0}; }},
      {"short", [](uint32_t) { return bytes{stun_type::ok, 0}; }},
      {"oversized", [](uint32_t) { return bytes{stun_type::candidate, 0xFF, 0xFF, 0xFF, 0xFF}; }},
      {"truncated candidate", [](uint32_t) { return bytes{stun_type::candidate, 12, 0, 0, 0, 1}; }},
  };
  std::vector<std::pair<uint16_t, uint32_t>> ends;  // port and socket of each session
  for (const auto &s : sockets)
    ends.push_back(loop.call([&] {
      // Read on the loop's thread, which owns the sockets. The port says where to send, the handle
      // goes into the forged synack.
      return std::make_pair(s->socket().local_endpoint().port(), static_cast<uint32_t>(s->socket().native_handle()));
    }));
  std::vector<uint16_t> ports;
  for (const auto &[port, fd] : ends) {
    ports.push_back(port);
    const udp::endpoint to(make_address("127.0.0.1"), port);
    for (const auto &k : kinds) stranger.send_to(boost::asio::buffer(k.make(fd)), to);
    // Then a null carrying the punch's uuid from another endpoint: once it is learnt, every
    // datagram before it has been read.
    witness.send_to(boost::asio::buffer(stun_msg::null_msg("punch-token-1")), to);
  }
  const uint16_t wport = witness.local_endpoint().port();
  for (size_t i = 0; i < sockets.size(); ++i) {
    SCOPED_TRACE(ports[i]);
    const auto &s = sockets[i];
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->candidates().in_candidates("127.0.0.1", wport); }); }))
        << "the socket stopped reading";
    loop.call([&] {
      EXPECT_TRUE(s->is_running());
      EXPECT_EQ(s->status(), success);
      EXPECT_FALSE(s->is_p2p_success());
      // The one candidate is the witness, so none of the stranger's datagrams added an address.
      EXPECT_EQ(s->candidates().candidates().size(), 1u);
      return 0;
    });
  }
  loop.call([&] {
    EXPECT_EQ(m->fdx_count(), 3u);
    EXPECT_EQ(m->winner(), nullptr);
    EXPECT_FALSE(m->batch_port_started());
    // The stranger's candidate message must not count as a server's report, or it would feed the
    // NAT comparison.
    for (const auto &srv : m->config()->server_list) EXPECT_FALSE(srv.is_recv_candidate);
    return 0;
  });
  EXPECT_TRUE(m->got().empty());
  // Nothing answered the stranger (the witness gets syns: it was learnt).
  stranger.non_blocking(true);
  bytes b(2048);
  boost::system::error_code ec;
  // Silence can only be shown by listening for a while: each poll during 300 ms must fail for lack
  // of data. The first datagram that does arrive fails the test with its type and ends the loop.
  for (auto end = sclock::now() + std::chrono::milliseconds(300); sclock::now() < end;) {
    udp::endpoint from;
    const size_t n = stranger.receive_from(boost::asio::buffer(b), from, 0, ec);
    EXPECT_TRUE(ec) << "a socket answered the stranger with type " << int(n ? b[0] : 0);
    if (!ec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m->stop("test", {}, 0, true);
}
