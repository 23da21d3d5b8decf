// The STUN session on loopback: two STUN servers and a device played by plain UDP sockets.
// Verify codes and their schedule, candidate acks, the NAT comparison feeding the punch, the
// syn/synack exchange that selects the session, heartbeats, and strays that must not stop it.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../arrival_time.h"
#include "../log_lines.h"
#include "../loop_thread.h"
#include "StunSim.h"
#include "v1/stun/session_stun.h"
#include "v1/ptcp/ptcp_io.h"
#include "v1/turn/turn_msg.h"

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_p2p_v1;
using bytes = std::vector<uint8_t>;
using sclock = std::chrono::steady_clock;

namespace {

const udp::endpoint kLoop(make_address("127.0.0.1"), 0);

using p2p_test::Loop;
using p2p_test::wait_for;

class Owner : public client_base, public stun_session_owner {
 public:
  explicit Owner(io_context &io) : client_base(io, "did", "owner", {}, 0, false) {}
  int notify_stun_status(const notify_stun_status_param &p) override {
    statuses.push_back(p.status);
    if (p.status == 1)
      return winners++ == 0 ? 0 : -17;
    return 0;
  }
  void notify_start_batch_port() override { ++batch_port; }
  void notify_start_batch_fd() override { ++batch_fd; }
  void notify_stop_batch() override { ++stop_batch; }
  int notify_channel_status(uint32_t, uint32_t, uint64_t, uint32_t status, const std::string &msg) override {
    channel_statuses.push_back(status);
    channel_msgs.push_back(msg);
    return 0;
  }
  std::vector<uint32_t> channel_statuses;
  std::vector<std::string> channel_msgs;
  std::vector<uint32_t> statuses;
  int winners = 0, batch_port = 0, batch_fd = 0, stop_batch = 0;
};

// A UDP socket with a receive that gives up; `arrived` is the last datagram's arrival time.
struct Peer {
  boost::asio::io_context io;
  udp::socket s{io, kLoop};
  std::chrono::nanoseconds arrived{0};
  Peer() {
    s.non_blocking(true);
    p2ptest::stamp_arrivals(s.native_handle());
  }
  udp::endpoint ep() const { return s.local_endpoint(); }
  std::optional<std::pair<bytes, udp::endpoint>> recv(int ms = 3000) {
    const auto end = sclock::now() + std::chrono::milliseconds(ms);
    while (sclock::now() < end) {
      bytes b(2048);
      udp::endpoint from;
      socklen_t from_len = static_cast<socklen_t>(from.capacity());
      const ssize_t n = p2ptest::recv_stamped(s.native_handle(), b.data(), b.size(), 0, from.data(), &from_len, &arrived);
      if (n >= 0) {
        from.resize(from_len);
        b.resize(static_cast<size_t>(n));
        return std::make_pair(b, from);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  // The next datagram of one type.
  std::optional<std::pair<bytes, udp::endpoint>> recv_type(uint8_t type, int ms = 3000) {
    const auto end = sclock::now() + std::chrono::milliseconds(ms);
    while (sclock::now() < end) {
      auto m = recv(50);
      if (m && !m->first.empty() && m->first[0] == type)
        return m;
    }
    return std::nullopt;
  }
  void send(const bytes &b, const udp::endpoint &to) { s.send_to(boost::asio::buffer(b), to); }
};

stun_msg::endpoint4 ep4(const udp::endpoint &e) {
  return {*stun_msg::parse_ipv4(e.address().to_string()), e.port()};
}

class SessionStun : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = std::make_shared<Owner>(loop.io);
    cfg = std::make_shared<p2p_stun_config>();
    for (Peer *s : {&s1, &s2}) {
      server_info i;
      i.ip = "127.0.0.1";
      i.port = s->ep().port();
      cfg->server_list.push_back(i);
    }
    cfg->retransmit = {100, 200};
    cfg->pair_timeout = 5000;
    cfg->random = 0x1122334455667788ull;
    cfg->uuid = "uuid-1";
    cfg->client_heartbeat_timeout = 20000;
  }
  void TearDown() override {
    if (session)
      session->stop("test", {}, 0, true);
  }
  std::shared_ptr<session_stun> make(bool fd0) {
    auto s = std::make_shared<session_stun>(loop.io, "did", owner, "http", sclock::now(), fd0, false);
    s->local_endpoint_ = kLoop;
    loop.call([&] { return s->set_p2p_util(cfg); });
    return s;
  }
  // A first-socket session, started; me is its socket as the first server sees it.
  void start_fd0(udp::endpoint &me) {
    session = make(true);
    session->start("test", 0);
    auto v = s1.recv_type(stun_type::verify_code);
    ASSERT_TRUE(v);
    me = v->second;
  }
  // A first-socket session, started and punched to a device on loopback at port.
  void punch_to(uint16_t port) {
    session = make(true);
    session->start("test", 0);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->status() == success; }); }));
    Json::Value lan;
    lan["candidate"][0]["ip"] = "127.0.0.1";
    lan["candidate"][0]["port"] = port;
    loop.call([&] { return session->set_local_candidate(lan); });
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->is_p2p_success(); }); }));
  }
  // Punches to a device at port and opens a channel there for app's connection conn_id; a uuid
  // makes it take the connection over from the relay.
  void open_channel(uint16_t port, std::shared_ptr<app_connection> app, uint32_t conn_id, const char *uuid) {
    ASSERT_NO_FATAL_FAILURE(punch_to(port));
    task_info task;
    task.net = std::move(app);
    task.conn_id = conn_id;
    const char *msg = uuid ? "<turn_switch_to_stun>" : "test";
    ASSERT_EQ(loop.call([&] { return session->start_channel(msg, task, uuid); }), 0);
  }
  uint32_t fd_of(const std::shared_ptr<session_stun> &s) {
    return loop.call([&] { return static_cast<uint32_t>(s->socket().native_handle()); });
  }
  // Both servers report the device endpoint d as it is seen through the NAT.
  void report(const udp::endpoint &from_session, stun_msg::endpoint4 first1, stun_msg::endpoint4 cand1,
              stun_msg::endpoint4 first2, stun_msg::endpoint4 cand2) {
    s1.send(stun_msg::candidate(first1, cand1), from_session);
    ASSERT_TRUE(s1.recv_type(stun_type::candidate_ack));
    s2.send(stun_msg::candidate(first2, cand2), from_session);
    ASSERT_TRUE(s2.recv_type(stun_type::candidate_ack));
  }
  Loop loop;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<p2p_stun_config> cfg;
  std::shared_ptr<session_stun> session;
  Peer s1, s2, dev;
};

}  // namespace

TEST_F(SessionStun, VerifyCodesFollowTheRetransmitListUntilOk) {
  session = make(true);
  session->start("test", 0);
  auto v1 = s1.recv_type(stun_type::verify_code);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->first, stun_msg::verify_code(100, 5000, cfg->random));
  s1.send(stun_msg::ok(), v1->second);  // server 1 answers; server 2 stays silent
  std::vector<std::chrono::nanoseconds> at;
  auto first = s2.recv_type(stun_type::verify_code);
  ASSERT_TRUE(first);
  at.push_back(s2.arrived);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s2.recv_type(stun_type::verify_code));
    at.push_back(s2.arrived);
  }
  // Sends at 0, 100, 300, 500 ms: gaps 100, 200, 200, between arrival times (a late timer only
  // lengthens a gap; a late read of the datagram would shorten the next).
  const int want[] = {100, 200, 200};
  for (int i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, want[i] - 20) << i;
    EXPECT_LE(gap, want[i] + 400) << i;
  }
  // Server 1 got no further verify code after its ok.
  auto extra = s1.recv_type(stun_type::verify_code, 300);
  EXPECT_FALSE(extra);
  s2.send(stun_msg::ok(), first->second);
  EXPECT_TRUE(wait_for([&] { return loop.call([&] { return cfg->is_all_recv_ok; }); }));
}

TEST_F(SessionStun, PortPreservingReportsPunchTheDeviceAndItsSynackSelects) {
  udp::endpoint me;
  ASSERT_NO_FATAL_FAILURE(start_fd0(me));
  report(me, ep4(dev.ep()), ep4(dev.ep()), ep4(dev.ep()), ep4(dev.ep()));
  EXPECT_TRUE(wait_for([&] { return loop.call([&] { return owner->batch_fd; }) == 1; }));
  EXPECT_EQ(loop.call([&] { return owner->batch_port; }), 0);

  auto syn = dev.recv_type(stun_type::syn);
  ASSERT_TRUE(syn);
  const uint32_t fd = fd_of(session);
  EXPECT_EQ(syn->first, stun_msg::syn(fd, ep4(dev.ep()), "uuid-1"));
  EXPECT_EQ(syn->second, me);

  // A stray short datagram and a synack echoing another socket do not select nor stop.
  dev.send({0x99, 0}, me);
  dev.send(stun_msg::synack(fd + 1000, ep4(dev.ep()), 0xFFFF), me);
  auto f = stun_msg::read_syn(syn->first.data(), syn->first.size());
  ASSERT_TRUE(f);
  dev.send(stun_msg::synack(f->fd, f->dst, 0xFFFF), me);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->is_p2p_success(); }); }));
  auto hb = dev.recv_type(stun_type::heartbeat);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->first, stun_msg::heartbeat());
  loop.call([&] {
    EXPECT_EQ(session->status(), send_ready);
    EXPECT_EQ(session->win_type(), stun_candidate);
    EXPECT_EQ(session->summary()["type"].asString(), "stun_candidate");
    EXPECT_EQ(session->summary()["recv_synack"], session->summary()["ok_time"]);
    EXPECT_EQ(session->summary()["send_keepalive"], session->summary()["ok_time"]);
    EXPECT_TRUE(session->ptcp() != nullptr);
    EXPECT_EQ(owner->statuses, (std::vector<uint32_t>{1}));
    EXPECT_EQ(session->log_ip, "127***1_" + std::to_string(dev.ep().port()));
    return 0;
  });
}

TEST_F(SessionStun, SymmetricReportsAskForBatchPortAndDoNotPunch) {
  udp::endpoint me;
  ASSERT_NO_FATAL_FAILURE(start_fd0(me));
  auto a = ep4(dev.ep());
  auto b = a;
  b.port = static_cast<uint16_t>(a.port + 1);
  report(me, a, a, b, b);
  EXPECT_TRUE(wait_for([&] { return loop.call([&] { return owner->batch_port; }) == 1; }));
  EXPECT_FALSE(dev.recv_type(stun_type::syn, 300));
  loop.call([&] {
    EXPECT_EQ(owner->batch_fd, 0);
    EXPECT_EQ(cfg->batch_port_list.size(), 1u);
    return 0;
  });
}

TEST_F(SessionStun, SecondWinnerIsRefusedAndStops) {
  owner->winners = 1;  // another session already won
  session = make(true);
  Json::Value lan;
  lan["candidate"][0]["ip"] = "127.0.0.1";
  lan["candidate"][0]["port"] = dev.ep().port();
  session->start("test", 0);
  ASSERT_TRUE(s1.recv_type(stun_type::verify_code));
  loop.call([&] { return session->set_local_candidate(lan); });
  auto syn = dev.recv_type(stun_type::syn);
  ASSERT_TRUE(syn);
  auto f = stun_msg::read_syn(syn->first.data(), syn->first.size());
  dev.send(stun_msg::synack(f->fd, f->dst, 0xFFFF), syn->second);
  EXPECT_TRUE(wait_for([&] { return loop.call([&] { return !session->is_running(); }); }));
  EXPECT_EQ(loop.call([&] { return owner->statuses; }), (std::vector<uint32_t>{1, 2}));
}

TEST_F(SessionStun, ExtraSessionRefusesServerMessagesButNotStrays) {
  session = make(false);
  Json::Value lan;
  lan["candidate"][0]["ip"] = "127.0.0.1";
  lan["candidate"][0]["port"] = dev.ep().port();
  session->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->status() == success; }); }));
  loop.call([&] { return session->set_local_candidate(lan); });
  auto syn = dev.recv_type(stun_type::syn);
  ASSERT_TRUE(syn);
  // Short and oversized strays are dropped; the session keeps punching.
  dev.send({1, 2, 3}, syn->second);
  dev.send({0x96, 0xFF, 0xFF, 0xFF, 0xFF}, syn->second);
  EXPECT_TRUE(dev.recv_type(stun_type::syn));
  EXPECT_EQ(loop.call([&] { return session->status(); }), success);
  // An ok on an extra session is a fault of the library's own pairing: it stops with -42.
  s1.send(stun_msg::ok(), syn->second);
  EXPECT_TRUE(wait_for([&] { return loop.call([&] { return !session->is_running(); }); }));
}

// Strangers on loopback send to the punch socket; none of them was addressed by the punch. They
// get no syn carrying the uuid, even when they echo one, and never win the path; the device,
// a router candidate, still punches through afterwards.
TEST_F(SessionStun, StrangersNeverTakeThePunchedPath) {
  using make_fn = std::function<bytes(uint32_t fd, const udp::endpoint &self, const udp::endpoint &device)>;
  struct Case {
    const char *name;
    make_fn make;
  };
  const Case cases[] = {
      {"null", [](uint32_t, const udp::endpoint &, const udp::endpoint &) { return stun_msg::null_msg(); }},
      {"null with another uuid",
       [](uint32_t, const udp::endpoint &, const udp::endpoint &) { return stun_msg::null_msg("uuid-2"); }},
      {"synack echoing the stranger",
       [](uint32_t fd, const udp::endpoint &self, const udp::endpoint &) {
         return stun_msg::synack(fd, ep4(self), 0xFFFF);
       }},
      {"synack echoing the device",
       [](uint32_t fd, const udp::endpoint &, const udp::endpoint &device) {
         return stun_msg::synack(fd, ep4(device), 0xFFFF);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    owner = std::make_shared<Owner>(loop.io);
    Peer device;
    session = make(true);
    session->start("test", 0);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->status() == success; }); }));
    Json::Value lan;
    lan["candidate"][0]["ip"] = "127.0.0.1";
    lan["candidate"][0]["port"] = device.ep().port();
    loop.call([&] { return session->set_local_candidate(lan); });
    auto first = device.recv_type(stun_type::syn);
    ASSERT_TRUE(first);
    const udp::endpoint me = first->second;
    const uint32_t fd = fd_of(session);
    std::vector<std::unique_ptr<Peer>> strangers;
    for (int i = 0; i < 16; ++i) {
      strangers.push_back(std::make_unique<Peer>());
      strangers.back()->send(c.make(fd, strangers.back()->ep(), device.ep()), me);
    }
    // Each stranger echoes every syn it gets, as one that wants the path would.
    int syns = 0;
    for (auto end = sclock::now() + std::chrono::milliseconds(600); sclock::now() < end;)
      for (auto &st : strangers) {
        auto m = st->recv(1);
        if (!m || m->first.empty() || m->first[0] != stun_type::syn)
          continue;
        ++syns;
        auto f = stun_msg::read_syn(m->first.data(), m->first.size());
        if (f)
          st->send(stun_msg::synack(f->fd, f->dst, 0xFFFF), m->second);
      }
    EXPECT_EQ(syns, 0);
    EXPECT_FALSE(loop.call([&] { return session->is_p2p_success(); }));
    loop.call([&] {
      EXPECT_EQ(session->candidates().candidates().size(), 1u);
      return 0;
    });

    auto syn = device.recv_type(stun_type::syn);
    ASSERT_TRUE(syn);
    auto f = stun_msg::read_syn(syn->first.data(), syn->first.size());
    ASSERT_TRUE(f);
    device.send(stun_msg::synack(f->fd, f->dst, 0xFFFF), me);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->is_p2p_success(); }); }));
    EXPECT_TRUE(device.recv_type(stun_type::heartbeat));
    loop.call([&] {
      EXPECT_EQ(session->summary()["choose_candidate"].asString(),
                "127.0.0.1:" + std::to_string(device.ep().port()));
      EXPECT_EQ(session->win_type(), local_candidate);
      EXPECT_EQ(owner->statuses, (std::vector<uint32_t>{1}));
      return 0;
    });
    session->stop("test", {}, 0, true);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return !session->is_running(); }); }));
  }
}

// A null that carries the punch's uuid is the device's even from an address nobody named: it is
// punched. The table of such addresses is capped, and the servers' report still gets in.
TEST_F(SessionStun, NullsCarryingTheUuidArePunchedUpToTheCap) {
  udp::endpoint me;
  ASSERT_NO_FATAL_FAILURE(start_fd0(me));
  const size_t cap = stun_candidates::kMaxCandidates;
  std::vector<std::unique_ptr<Peer>> senders;
  for (size_t i = 0; i < cap + 16; ++i) {
    senders.push_back(std::make_unique<Peer>());
    senders.back()->send(stun_msg::null_msg("uuid-1"), me);
  }
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return session->candidates().candidates().size(); }) == cap; }));
  auto syn = senders.front()->recv_type(stun_type::syn);
  ASSERT_TRUE(syn);
  auto f = stun_msg::read_syn(syn->first.data(), syn->first.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uuid, "uuid-1");
  report(me, ep4(dev.ep()), ep4(dev.ep()), ep4(dev.ep()), ep4(dev.ep()));
  EXPECT_TRUE(dev.recv_type(stun_type::syn));
  loop.call([&] {
    EXPECT_EQ(session->candidates().candidates().size(), cap);
    const auto *r = session->candidates().find("127.0.0.1", dev.ep().port(), true);
    EXPECT_TRUE(r && r->type == stun_candidate);
    return 0;
  });
}

// The whole punch on loopback through the STUN simulator: the device registers with both
// servers, learns the client's endpoint from them, and answers syns with synacks.
TEST_F(SessionStun, PunchesThroughTheStunSimulatorToAnAnsweringDevice) {
  boost::asio::io_context sim_io;
  p2psim::StunSim a(sim_io, make_address("127.0.0.1"), 0), b(sim_io, make_address("127.0.0.1"), 0);
  std::thread sim_thread([&] {
    auto work = boost::asio::make_work_guard(sim_io);
    sim_io.run();
  });
  cfg->server_list[0].port = a.port();
  cfg->server_list[1].port = b.port();
  bytes reg{p2psim::StunSim::kDeviceRegister, 8, 0, 0, 0};
  for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(cfg->random >> (8 * i)));
  dev.send(reg, udp::endpoint(make_address("127.0.0.1"), a.port()));
  dev.send(reg, udp::endpoint(make_address("127.0.0.1"), b.port()));
  session = make(true);
  session->start("test", 0);
  // The device answers every syn until it sees a heartbeat; candidates from the servers are
  // answered with a null to the client's endpoint, as a device opening its own NAT would.
  bool won = false;
  for (auto end = sclock::now() + std::chrono::seconds(5); !won && sclock::now() < end;) {
    auto m = dev.recv(50);
    if (!m || m->first.empty())
      continue;
    if (m->first[0] == stun_type::candidate) {
      auto c = stun_msg::read_candidate(m->first.data(), m->first.size());
      ASSERT_TRUE(c);
      udp::endpoint client(boost::asio::ip::address_v4(ntohl(c->cand.addr)), c->cand.port);
      dev.send(stun_msg::null_msg(), client);
    } else if (m->first[0] == stun_type::syn) {
      auto f = stun_msg::read_syn(m->first.data(), m->first.size());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->uuid, "uuid-1");
      dev.send(stun_msg::synack(f->fd, f->dst, 0xFFFF), m->second);
    } else if (m->first[0] == stun_type::heartbeat) {
      won = true;
    }
  }
  EXPECT_TRUE(won);
  EXPECT_TRUE(loop.call([&] { return session->is_p2p_success(); }));
  EXPECT_TRUE(wait_for([&] { return a.acks() >= 1 && b.acks() >= 1; }));
  sim_io.stop();
  sim_thread.join();
}

namespace {

class App : public app_connection {
 public:
  void send_in_loop(buffer b) override {
    std::lock_guard<std::mutex> l(m);
    got.append(reinterpret_cast<const char *>(b.peek()), b.readable_bytes());
  }
  buffer_queue steal_first_cached_msg(std::string &head) override {
    head = "GET";
    buffer_queue q;
    const auto d = turn_msg::data(reinterpret_cast<const uint8_t *>("GET /"), 5);
    buffer b;
    (void)b.append(d.data(), d.size());
    q.push_back(std::move(b));
    return q;
  }
  std::string received() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  size_t window() const override { return win; }
  std::mutex m;
  std::string got;
  size_t win = SIZE_MAX;
};

// The device's pseudo-TCP end on its own thread: answers syns, carries segments in data
// datagrams, and answers a request message with "200 OK".
struct PtcpDevice {
  io_context io;
  udp::socket s{io.ctx, kLoop};
  std::shared_ptr<wz_ptcp::ptcp_io> mux;
  udp::endpoint peer;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2048);
  std::vector<uint8_t> rx;
  std::vector<uint8_t> types;
  std::string payloads;  // the bodies of every type-1 message, in order
  std::mutex m;
  std::thread t;
  PtcpDevice() {
    mux = std::make_shared<wz_ptcp::ptcp_io>(io, 1400, [this](uint32_t conv, wz_ptcp::ptcp_state st) { on(conv, st); },
                                             nullptr, false, 0, false);
    mux->_send_cb = [this](const hl::shared_buffer &d, wz_ptcp::send_complete_type done) {
      auto msg = stun_msg::data_head();
      msg.insert(msg.end(), d.data(), d.data() + d.size());
      boost::system::error_code ec;
      s.send_to(boost::asio::buffer(msg), peer, 0, ec);
      if (done)
        done(true);
    };
    receive();
    t = std::thread([this] {
      auto w = boost::asio::make_work_guard(io.ctx);
      io.ctx.run();
    });
  }
  ~PtcpDevice() {
    try {
      v0test::run_on(io.ctx, [this] {
        mux->stop(true);
        s.close();
      });
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
    // Let the channels' posted close work run before the context goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io.ctx.stop();
    t.join();
    mux.reset();
  }
  void receive() {
    s.async_receive_from(boost::asio::buffer(buf), from_, [this](const boost::system::error_code &ec, size_t n) {
      if (ec)
        return;
      if (n >= 15 && buf[0] == stun_type::syn) {
        peer = from_;
        auto f = stun_msg::read_syn(buf.data(), n);
        s.send_to(boost::asio::buffer(stun_msg::synack(f->fd, f->dst, 0xFFFF)), from_);
      } else if (n > 5 && buf[0] == stun_type::data) {
        mux->notify_packet({{buf.data() + 5, n - 5}});
      }
      receive();
    });
  }
  void on(uint32_t conv, wz_ptcp::ptcp_state st) {
    if (st == wz_ptcp::ptcp_state::OPENED && conv == own_conv_) {
      const auto hello = turn_msg::data(reinterpret_cast<const uint8_t *>("hello"), 5);
      (void)mux->send(conv, hello.data(), static_cast<int32_t>(hello.size()));
    }
    if (st != wz_ptcp::ptcp_state::READABLE)
      return;
    uint8_t b[4096];
    for (int n; (n = mux->get_data(conv, b, sizeof b)) > 0;) rx.insert(rx.end(), b, b + n);
    while (rx.size() >= 5) {
      const uint32_t len = rx[1] | (rx[2] << 8) | (rx[3] << 16) | (uint32_t{rx[4]} << 24);
      if (rx.size() < 5 + len)
        break;
      bytes scripted;
      {
        std::lock_guard<std::mutex> l(m);
        types.push_back(rx[0]);
        if (rx[0] == 1)
          payloads.append(reinterpret_cast<const char *>(rx.data() + 5), len);
        conv_ = conv;
        auto it = script.find(rx[0]);
        if (it != script.end()) {
          scripted = std::move(it->second);
          script.erase(it);
        }
      }
      if (!scripted.empty()) {
        (void)mux->send(conv, scripted.data(), static_cast<int32_t>(scripted.size()));
      } else if (rx[0] == 1) {
        const auto ans = turn_msg::data(reinterpret_cast<const uint8_t *>("200 OK"), 6);
        (void)mux->send(conv, ans.data(), static_cast<int32_t>(ans.size()));
      } else if (rx[0] == 12) {
        // A change request: bytes sent after it, then the change acknowledgement.
        auto out = turn_msg::data(reinterpret_cast<const uint8_t *>("late"), 4);
        out.insert(out.end(), {14, 0, 0, 0, 0});
        (void)mux->send(conv, out.data(), static_cast<int32_t>(out.size()));
      }
      rx.erase(rx.begin(), rx.begin() + 5 + len);
    }
  }
  std::vector<uint8_t> seen() {
    std::lock_guard<std::mutex> l(m);
    return types;
  }
  size_t payload_size() {
    std::lock_guard<std::mutex> l(m);
    return payloads.size();
  }
  std::string payload() {
    std::lock_guard<std::mutex> l(m);
    return payloads;
  }
  // Closes the channel as a device that gives up on it would.
  void close_channel() {
    std::promise<void> done;
    v0test::run_on(io.ctx, [this] {
      uint32_t conv;
      {
        std::lock_guard<std::mutex> l(m);
        conv = conv_;
      }
      (void)mux->close_ptcp(conv, true);
    });
  }
  // Opens a channel of the device's own, which the session never asked for, and sends on it.
  void open_own_channel(uint32_t conv) {
    EXPECT_EQ(v0test::run_on(io.ctx,
                             [this, conv] {
                               own_conv_ = conv;
                               return mux->new_ptcp(conv);
                             }),
              static_cast<int64_t>(conv));
  }
  // The device's answer to the first message of a type, instead of its own.
  void answer(uint8_t type, bytes msgs) {
    std::lock_guard<std::mutex> l(m);
    script[type] = std::move(msgs);
  }
  udp::endpoint from_;
  std::map<uint8_t, bytes> script;
  uint32_t conv_ = 0;
  uint32_t own_conv_ = 0;  // on the device's thread
};

}  // namespace

TEST_F(SessionStun, ChannelCarriesTheConnectionOverThePunchedPath) {
  PtcpDevice pd;
  auto app = std::make_shared<App>();
  ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 5, nullptr));
  ASSERT_TRUE(wait_for([&] { return app->received() == "200 OK"; }));
  // The protocol message (155) goes first, then the connection's cached request.
  const auto t = pd.seen();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], 155);
  EXPECT_EQ(t[1], 1);
  EXPECT_EQ(loop.call([&] { return owner->channel_statuses; }), (std::vector<uint32_t>{1}));
  // Back-pressure: more than the cap waiting is refused.
  loop.call([&] {
    buffer_queue q;
    buffer b;
    std::vector<uint8_t> big(session_stun::kChannelQueueCap + 1);
    (void)b.append(big.data(), big.size());
    q.push_back(std::move(b));
    EXPECT_EQ(session->send_frame(std::move(q), 5), -1);
    return 0;
  });
}

TEST_F(SessionStun, MovedConnectionHoldsDeviceBytesUntilTheRelayEnds) {
  PtcpDevice pd;
  auto app = std::make_shared<App>();
  ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 6, "relay-uuid"));
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return owner->channel_statuses.size(); }) == 2; }));
  EXPECT_EQ(loop.call([&] { return owner->channel_statuses; }), (std::vector<uint32_t>{1, 4}));
  const auto t = pd.seen();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], 155);
  EXPECT_EQ(t[1], 12);  // the change request, not the cached request
  EXPECT_EQ(app->received(), "");
  loop.call([&] {
    session->stop_cache_msg(6);
    return 0;
  });
  EXPECT_EQ(app->received(), "late");
}

// A small message taken whole posts WRITEABLE; a large one after it is taken only in part. That
// WRITEABLE must not release the large message the channel is still sending from: every byte
// of every message arrives, in order, and the channel stays open.
TEST_F(SessionStun, LargeMessagesAfterASmallOneArriveWhole) {
  PtcpDevice pd;
  auto app = std::make_shared<App>();
  ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 6, nullptr));
  ASSERT_TRUE(wait_for([&] { return app->received() == "200 OK"; }));
  std::string want = "GET /";
  ASSERT_EQ(loop.call([&] {
              buffer_queue q;
              for (size_t i = 0; i < 6; ++i) {
                // A short message, then one larger than the channel's send buffer.
                const std::string body = i % 2 == 0 ? std::string(3, char('a' + i)) : std::string(300000, char('a' + i));
                want += body;
                const auto msg = turn_msg::data(reinterpret_cast<const uint8_t *>(body.data()), body.size());
                buffer b;
                (void)b.append(msg.data(), msg.size());
                q.push_back(std::move(b));
              }
              return session->send_frame(std::move(q), 6);
            }),
            0);
  ASSERT_TRUE(wait_for([&] { return pd.payload_size() >= want.size(); }, 20000)) << pd.payload_size();
  EXPECT_TRUE(pd.payload() == want);
  EXPECT_EQ(loop.call([&] { return owner->channel_statuses; }), (std::vector<uint32_t>{1}));
}

namespace {

bytes message(uint8_t type, const std::string &body = {}) {
  bytes b(net_info::kHeadSize);
  net_info::encode(b.data(), type, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bytes joined(std::initializer_list<bytes> parts) {
  bytes b;
  for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

// The device answers the channel's first messages with scripted channel messages: on an open
// channel, or during a switch from the relay until stop_cache_msg.
TEST_F(SessionStun, ChannelMessagesAreDispatchedByType) {
  const uint8_t kAck = net_type::stun_change_ack;
  struct Case {
    const char *name;
    const char *uuid;  // a switch from the relay when set
    bytes answer;      // to the cached request, or to the change request in a switch
    const char *processed;  // a log line that shows the answer processed, when the reports do not
    std::vector<uint32_t> reports;
    std::string app_before;     // what the application has before the relay ends
    const char *cache_end;      // the end line of stop_cache_msg
    std::string app_after;
    bool open_after;
  };
  const Case cases[] = {
      {"unknown type", nullptr, message(200, "x"), nullptr, {1, 2}, "", nullptr, "", false},
      {"change request from the device", nullptr, message(net_type::stun_change_req, "{}"), nullptr, {1, 2}, "",
       nullptr, "", false},
      {"empty application message", nullptr, joined({message(1), message(1, "after")}), nullptr, {1, 2}, "",
       nullptr, "", false},
      {"change acknowledgement outside a switch, twice", nullptr,
       joined({message(kAck), message(kAck), message(1, "ok")}), "recv_change_ack_again", {1, 4}, "ok", nullptr,
       "ok", true},
      {"switch: acknowledged twice, bytes held", "relay-uuid",
       joined({message(1, "a"), message(kAck), message(kAck), message(1, "b")}), "recv_change_ack_again", {1, 4},
       "", "<stop_cache_msg> end, had_err:false", "ab", true},
      {"switch: a held message of unknown type ends the delivery", "relay-uuid",
       joined({message(1, "a"), message(200, "x"), message(1, "b"), message(kAck)}), nullptr, {1, 4}, "",
       "<stop_cache_msg> end, had_err:true, frame:0, other:2, size:12", "a", true},
  };
  p2p_test::LogLines log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines_before = log.sink->size();
    auto seen = [&](const char *what) { return log.sink->find(what, static_cast<int>(lines_before)) >= 0; };
    owner = std::make_shared<Owner>(loop.io);
    PtcpDevice pd;
    pd.answer(c.uuid ? net_type::stun_change_req : net_type::data, c.answer);
    auto app = std::make_shared<App>();
    ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 7, c.uuid));
    if (c.processed) {
      EXPECT_TRUE(wait_for([&] { return seen(c.processed); }));
    }
    EXPECT_TRUE(wait_for([&] { return loop.call([&] { return owner->channel_statuses; }) == c.reports; }));
    if (!c.app_before.empty()) {
      EXPECT_TRUE(wait_for([&] { return app->received() == c.app_before; }));
    }
    EXPECT_EQ(app->received(), c.app_before);
    if (c.uuid) {
      loop.call([&] {
        session->stop_cache_msg(7);
        return 0;
      });
      EXPECT_TRUE(wait_for([&] { return seen(c.cache_end); })) << c.cache_end;
    }
    EXPECT_TRUE(wait_for([&] { return app->received() == c.app_after; })) << app->received();
    loop.call([&] {
      EXPECT_EQ(owner->channel_statuses, c.reports);
      EXPECT_EQ(session->channel_count(), c.open_after ? 1u : 0u);
      if (!c.open_after) {
        EXPECT_EQ(owner->channel_msgs.back(), "call because recv ptcp_state::CLOSING");
      }
      return 0;
    });
    session->stop("test", {}, 0, true);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return !session->is_running(); }); }));
  }
  EXPECT_EQ(log.sink->count("recv_change_ack_again"), 2u);
}

// The device closes the channel while the relay still delivers: the close is held, and reported
// after the held bytes once the relay has ended.
TEST_F(SessionStun, CloseDuringTheSwitchIsReportedAfterTheHeldBytes) {
  p2p_test::LogLines log;
  PtcpDevice pd;
  pd.answer(net_type::stun_change_req, joined({message(1, "held"), message(net_type::stun_change_ack)}));
  auto app = std::make_shared<App>();
  ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 8, "relay-uuid"));
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return owner->channel_statuses.size(); }) == 2; }));
  pd.close_channel();
  ASSERT_TRUE(wait_for([&] { return log.sink->find("<handle_recv_close_but_not_turn_end_ack>") >= 0; }));
  loop.call([&] {
    EXPECT_EQ(owner->channel_statuses, (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(session->channel_count(), 1u);
    EXPECT_EQ(app->received(), "");
    session->stop_cache_msg(8);
    EXPECT_EQ(app->received(), "held");
    EXPECT_EQ(owner->channel_statuses, (std::vector<uint32_t>{1, 4, 2}));
    EXPECT_EQ(owner->channel_msgs.back(), "call because recv ptcp_state::CLOSED");
    EXPECT_EQ(session->channel_count(), 0u);
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return log.sink->find("<stop_cache_msg> end") >= 0; }));
  const int reported = log.sink->find("<stop_cache_msg> <handle_recv_close_but_not_turn_end_ack>");
  EXPECT_GE(reported, 0);
  EXPECT_GT(log.sink->find("<stop_cache_msg> end, had_err:false, frame:0, other:1, size:9"), reported);
}

// A message is delivered whole, so one that waits for its rest may not declare more than the
// application's window: past it the channel ends at the head and delivers nothing.
TEST_F(SessionStun, MessageLongerThanTheApplicationsWindowIsRefusedAtItsHead) {
  struct Case {
    uint32_t declared;
    bool delivered;
  };
  for (const Case c : {Case{500, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.declared);
    owner = std::make_shared<Owner>(loop.io);
    PtcpDevice pd;
    // The device answers the request with one whole message of the declared length.
    pd.answer(net_type::data, message(net_type::data, std::string(c.declared, 'x')));
    auto app = std::make_shared<App>();
    app->win = 1000;
    ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 9, nullptr));
    if (c.delivered) {
      EXPECT_TRUE(wait_for([&] { return app->received().size() == c.declared; })) << app->received().size();
      EXPECT_EQ(loop.call([&] { return owner->channel_statuses; }), (std::vector<uint32_t>{1}));
      EXPECT_EQ(loop.call([&] { return session->channel_count(); }), 1u);
    } else {
      EXPECT_TRUE(wait_for([&] { return loop.call([&] { return owner->channel_statuses; }) ==
                                        std::vector<uint32_t>{1, 2}; }))
          << "a head declaring " << c.declared << " bytes was held";
      loop.call([&] {
        EXPECT_EQ(owner->channel_msgs.back(), "call because recv ptcp_state::CLOSING");
        EXPECT_EQ(session->channel_count(), 0u);
        return 0;
      });
      EXPECT_EQ(app->received(), "");
    }
    session->stop("test", {}, 0, true);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return !session->is_running(); }); }));
  }
}

// The session's timers go back to their free setting when its last channel fails, and say so;
// a notification about a channel the session does not know is logged and changes nothing.
TEST_F(SessionStun, LastChannelFailingFreesTheTimersAndUnknownChannelsAreLogged) {
  p2p_test::LogLines log;
  cfg->create_time = 4000;
  cfg->heartbeat_time = 3000;
  cfg->work_heartbeat_timeout = 40000;
  PtcpDevice pd;
  auto app = std::make_shared<App>();
  ASSERT_NO_FATAL_FAILURE(open_channel(pd.s.local_endpoint().port(), app, 9, nullptr));
  ASSERT_TRUE(wait_for([&] { return app->received() == "200 OK"; }));
  // The session thread logs the change beside the answer's delivery, not before it.
  int business = -1;
  ASSERT_TRUE(wait_for([&] { return (business = log.sink->find("<change_timer> to_business:4000 3000 40000")) >= 0; }));
  EXPECT_EQ(log.sink->find("<change_timer> to_free"), -1);

  pd.close_channel();
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return owner->channel_statuses; }) == std::vector<uint32_t>{1, 2}; }));
  EXPECT_TRUE(wait_for([&] { return log.sink->find("<change_timer> to_free:4000 3000 20000") > business; }));
  EXPECT_EQ(log.sink->count("<change_timer> to_free"), 1u);

  pd.open_own_channel(4242);
  int at = -1;
  EXPECT_TRUE(wait_for([&] { return (at = log.sink->find("conn_id:0, ptcp_4242 , status:")) >= 0; }));
  const std::string line = log.sink->line(at);
  EXPECT_NE(line.find("<notify_cb_type_fun> map_not_find"), std::string::npos) << line;
  loop.call([&] {
    EXPECT_EQ(session->channel_count(), 0u);
    EXPECT_EQ(owner->channel_statuses, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(session->is_running());
    return 0;
  });
}
