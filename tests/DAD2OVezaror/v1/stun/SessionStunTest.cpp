// The STUN session on loopback: two STUN servers and a device played by plain UDP sockets.
// Verify codes and their schedule, candidate acks, the NAT comparison feeding the punch, the
// syn/synack exchange that selects the session, heartbeats, and strays that must not stop it.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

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
  int notify_channel_status(uint32_t, uint32_t, uint64_t, uint32_t status, const std::string &) override {
    channel_statuses.push_back(status);
    return 0;
  }
  std::vector<uint32_t> channel_statuses;
  std::vector<uint32_t> statuses;
  int winners = 0, batch_port = 0, batch_fd = 0, stop_batch = 0;
};

// A UDP socket with a receive that gives up.
struct Peer {
  boost::asio::io_context io;
  udp::socket s{io, kLoop};
  Peer() { s.non_blocking(true); }
  udp::endpoint ep() const { return s.local_endpoint(); }
  std::optional<std::pair<bytes, udp::endpoint>> recv(int ms = 3000) {
    const auto end = sclock::now() + std::chrono::milliseconds(ms);
    while (sclock::now() < end) {
      bytes b(2048);
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = s.receive_from(boost::asio::buffer(b), from, 0, ec);
      if (!ec) {
        b.resize(n);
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

template <class P>
bool wait_for(P pred, int ms = 5000) {
  const auto end = sclock::now() + std::chrono::milliseconds(ms);
  while (!pred() && sclock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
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
  std::vector<sclock::time_point> at;
  auto first = s2.recv_type(stun_type::verify_code);
  ASSERT_TRUE(first);
  at.push_back(sclock::now());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s2.recv_type(stun_type::verify_code));
    at.push_back(sclock::now());
  }
  // Sends at 0, 100, 300, 500 ms: gaps 100, 200, 200 (late wake-ups only lengthen a gap).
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
  session = make(true);
  session->start("test", 0);
  auto v = s1.recv_type(stun_type::verify_code);
  ASSERT_TRUE(v);
  const udp::endpoint me = v->second;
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
  session = make(true);
  session->start("test", 0);
  auto v = s1.recv_type(stun_type::verify_code);
  ASSERT_TRUE(v);
  auto a = ep4(dev.ep());
  auto b = a;
  b.port = static_cast<uint16_t>(a.port + 1);
  report(v->second, a, a, b, b);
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
  std::mutex m;
  std::string got;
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
    std::promise<void> stopped;
    boost::asio::post(io.ctx, [this, &stopped] {
      mux->stop(true);
      s.close();
      stopped.set_value();
    });
    stopped.get_future().wait();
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
    if (st != wz_ptcp::ptcp_state::READABLE)
      return;
    uint8_t b[4096];
    for (int n; (n = mux->get_data(conv, b, sizeof b)) > 0;) rx.insert(rx.end(), b, b + n);
    while (rx.size() >= 5) {
      const uint32_t len = rx[1] | (rx[2] << 8) | (rx[3] << 16) | (uint32_t{rx[4]} << 24);
      if (rx.size() < 5 + len)
        break;
      {
        std::lock_guard<std::mutex> l(m);
        types.push_back(rx[0]);
        if (rx[0] == 1)
          payloads.append(reinterpret_cast<const char *>(rx.data() + 5), len);
      }
      if (rx[0] == 1) {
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
  udp::endpoint from_;
};

}  // namespace

TEST_F(SessionStun, ChannelCarriesTheConnectionOverThePunchedPath) {
  PtcpDevice pd;
  ASSERT_NO_FATAL_FAILURE(punch_to(pd.s.local_endpoint().port()));
  auto app = std::make_shared<App>();
  task_info task;
  task.net = app;
  task.conn_id = 5;
  ASSERT_EQ(loop.call([&] { return session->start_channel("test", task, nullptr); }), 0);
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
  ASSERT_NO_FATAL_FAILURE(punch_to(pd.s.local_endpoint().port()));
  auto app = std::make_shared<App>();
  task_info task;
  task.net = app;
  task.conn_id = 6;
  ASSERT_EQ(loop.call([&] { return session->start_channel("<turn_switch_to_stun>", task, "relay-uuid"); }), 0);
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
  ASSERT_NO_FATAL_FAILURE(punch_to(pd.s.local_endpoint().port()));
  auto app = std::make_shared<App>();
  task_info task;
  task.net = app;
  task.conn_id = 6;
  ASSERT_EQ(loop.call([&] { return session->start_channel("test", task, nullptr); }), 0);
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
