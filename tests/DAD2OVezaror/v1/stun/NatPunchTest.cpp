// Punching through the NAT test bed: the client's manager in the client LAN behind NAT A, two
// STUN simulators in the WAN, the device's end in the device LAN behind NAT B. A port-keeping
// NAT makes both servers see one device endpoint (batch fd mode, and the punch succeeds); a
// fully random NAT shows each server another port (batch port mode).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "NatBed.h"
#include "NsIoThread.h"
#include "v0/concurrent_stops.h"
#include "RelaySim.h"
#include "StunSim.h"
#include "v1/stun/session_stun_mng_impl.h"
#include "v1/turn/session_turn_mng_impl.h"
#include "v1/turn/turn_msg.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_p2p_v1;
using netbed::NatBed;
using Side = NatBed::Side;
using bytes = std::vector<uint8_t>;
using sclock = std::chrono::steady_clock;

namespace {

// Both ends must carry the same number: the device puts it in its registration, and the client
// gets it in the router's reply.
constexpr uint64_t kRandom = 0x5151;

// Stores each call with its callback until the test answers through reply, so the test decides
// when the server list arrives. The mutex lets the test poll count while the manager makes calls
// from another thread.
struct Router : router_calls {
  uint32_t call(call_param c) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(c));
    return next++;
  }
  int cancel(const std::string &, uint32_t) override { return 0; }
  int borrow_token(token_callback_info req, bool) override {
    // Answers from another thread, so the caller is not re-entered from inside borrow_token. The
    // thread has its own copy of the request and uses nothing of this object.
    std::thread([req]() mutable { req.cb(req); }).detach();
    return 0;
  }
  void return_token(uint32_t, bool) override {}
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
  void reply(const std::string &body) {
    // Answers the first recorded call; at(0) throws if there is none, so wait for count() first.
    // The call is copied out and its callback runs without the lock, since it may lead back into
    // call(), which takes the same mutex.
    call_param c;
    {
      std::lock_guard<std::mutex> l(m);
      c = calls.at(0);
    }
    const std::string head = R"({"ret":"ok"})";
    sess_callback_info i;
    // The info holds raw pointers into head and body, which are valid only while this function
    // runs.
    i.head = head.data();
    i.head_len = static_cast<uint32_t>(head.size());
    i.body = body.data();
    i.body_len = static_cast<uint32_t>(body.size());
    i.seq = 1;
    c.cb(i);
  }
  std::mutex m;
  std::vector<call_param> calls;
  uint32_t next = 1;
};

// Collects the manager's reports instead of passing them on, so a test needs no owning client to
// see the outcome.
template <class Base>
class Reporting : public Base {
 public:
  using Base::Base;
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

class App : public app_connection {
 public:
  void send_in_loop(buffer b) override {
    std::lock_guard<std::mutex> l(m);
    // Appended, so an answer that arrives in several pieces still compares equal once it is
    // complete.
    got.append(reinterpret_cast<const char *>(b.peek()), b.readable_bytes());
  }
  buffer_queue steal_first_cached_msg(std::string &) override { return {}; }
  std::string received() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  std::mutex m;
  std::string got;
};

// Does for the STUN manager what Reporting does for the relay manager.
class Mng : public session_stun_mng_impl {
 public:
  using session_stun_mng_impl::session_stun_mng_impl;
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

// An I/O context whose thread lives in one namespace of the bed.
struct NsLoop {
  // Declared before the thread, which uses it: on destruction the thread goes first, while the
  // context still exists.
  io_context io;
  netbed::NsIoThread thread;
  NsLoop(const NatBed &bed, Side side) : thread(bed, side, io.ctx) {}
  template <class F>
  auto call(F f) -> decltype(f()) {
    return v0test::run_on(io.ctx, std::move(f));
  }
};

// The device's end: registers with both servers, opens its NAT towards the client's endpoints
// the servers name, and answers syns.
struct Device {
  boost::asio::io_context io;
  std::unique_ptr<udp::socket> s;
  std::atomic<bool> stop{false};
  std::atomic<int> heartbeats{0};
  std::thread t;
  explicit Device(const NatBed &bed) {
    {
      // A socket stays in the network namespace of the thread that created it. The guard is
      // therefore needed only here, and run() can use the socket from an ordinary thread.
      auto g = bed.enter(Side::Device);
      s = std::make_unique<udp::socket>(io, udp::endpoint(make_address(bed.deviceAddr()), 0));
    }
    // Without this, receive_from would block and the loop could neither register again nor notice
    // stop.
    s->non_blocking(true);
    t = std::thread([this] { run(); });
  }
  ~Device() {
    stop = true;
    // The thread must have ended before the socket and context it uses are destroyed.
    t.join();
  }
  void run() {
    // The type byte is followed by the payload length, 8, as four bytes with the low byte first,
    // and then by the number in the same byte order: 0x5151 becomes 51 51 and six zero bytes.
    bytes reg{p2psim::StunSim::kDeviceRegister, 8, 0, 0, 0};
    for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(kRandom >> (8 * i)));
    bytes b(2048);
    // One second back, so the first pass registers at once.
    auto last_reg = sclock::now() - std::chrono::seconds(1);
    while (!stop) {
      boost::system::error_code ec;
      if (sclock::now() - last_reg > std::chrono::milliseconds(200)) {
        // Both registrations leave from the same socket, so any difference in the ports the
        // servers see comes from the NAT. Repeating them makes up for a lost datagram.
        for (int n : {1, 2})
          s->send_to(boost::asio::buffer(reg), udp::endpoint(make_address(NatBed::stunAddr(n)), 3478), 0, ec);
        last_reg = sclock::now();
      }
      udp::endpoint from;
      const size_t n = s->receive_from(boost::asio::buffer(b), from, 0, ec);
      // Usually this just means nothing has arrived; the short sleep keeps the loop from spinning.
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (b[0] == stun_type::candidate) {
        // The content of this datagram does not matter: sending it makes the device's NAT expect
        // traffic from the client's endpoint. The address is converted from network order, the
        // port is used as it is.
        if (auto c = stun_msg::read_candidate(b.data(), n))
          s->send_to(boost::asio::buffer(stun_msg::null_msg()),
                     udp::endpoint(boost::asio::ip::address_v4(ntohl(c->cand.addr)), c->cand.port), 0, ec);
      } else if (b[0] == stun_type::syn) {
        // Answers the address the syn really came from, which may differ from the candidate the
        // server named, and echoes its fd and dst.
        if (auto f = stun_msg::read_syn(b.data(), n))
          s->send_to(boost::asio::buffer(stun_msg::synack(f->fd, f->dst, 0xFFFF)), from, 0, ec);
      } else if (b[0] == stun_type::heartbeat) {
        ++heartbeats;
      }
    }
  }
};

struct WanSims {
  NsLoop loop;
  std::unique_ptr<p2psim::StunSim> a, b;
  explicit WanSims(const NatBed &bed) : loop(bed, Side::Wan) {
    // Built on the loop's thread so that the sockets are created in the WAN namespace.
    loop.call([&] {
      a = std::make_unique<p2psim::StunSim>(loop.io.ctx, make_address(NatBed::stunAddr(1)), 3478);
      b = std::make_unique<p2psim::StunSim>(loop.io.ctx, make_address(NatBed::stunAddr(2)), 3478);
      return 0;
    });
  }
  ~WanSims() {
    // Destroyed on the same thread, so none of their handlers can be running meanwhile.
    loop.call([&] {
      a.reset();
      b.reset();
      return 0;
    });
  }
};

template <class P>
bool wait_for(P pred, int ms) {
  const auto end = sclock::now() + std::chrono::milliseconds(ms);
  while (!pred() && sclock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Checked once more after the deadline, so a condition that came true during the last sleep
  // still counts.
  return pred();
}

struct Outcome {
  bool won = false;
  bool batch_fd = false;
  bool batch_port = false;
};

// until_batch: stop waiting once a batch mode has been chosen (no punch is expected).
Outcome punch(NatBed::Variant v, bool until_batch = false) {
  Outcome o;
  // Declared before the loops and sockets that live in its namespaces, so it is destroyed after
  // them.
  NatBed bed(v);
  EXPECT_TRUE(bed.ok()) << bed.error();
  if (!bed.ok())
    return o;
  WanSims sims(bed);
  Device dev(bed);
  NsLoop client(bed, Side::Client);
  auto router = std::make_shared<Router>();
  auto m = std::make_shared<Mng>(client.io, "did1", std::weak_ptr<client_base>(), 21, "http", 0, false, router);
  m->start("test", 0);
  // reply needs a stored call, so the manager must have asked the router before the server list
  // can be given.
  EXPECT_TRUE(wait_for([&] { return router->count() == 1; }, 5000));
  router->reply(std::string("{\"server_list\":[{\"ip\":\"") + NatBed::stunAddr(1) + "\",\"port\":3478},{\"ip\":\"" +
                NatBed::stunAddr(2) +
                "\",\"port\":3478}],\"uuid\":\"nat-bed\",\"random\":" + std::to_string(kRandom) +
                ",\"create_time\":8000,\"client_heartbeat_timeout\":20000,\"retransmit\":[100,200],"
                "\"socket_number\":4,\"send_packet_us\":200,\"times_per_ip\":200}");
  wait_for(
      [&] {
        // Without until_batch only a report ends the wait early. The batch flags are read on the
        // client's loop, where the manager works, and not from this thread.
        return !m->got().empty() ||
               (until_batch && client.call([&] { return m->batch_port_started() || m->batch_fd_started(); }));
      },
      9000);
  const auto r = m->got();
  // Only the first report counts; if none came in time, won stays false.
  o.won = !r.empty() && r[0].status == 1;
  client.call([&] {
    o.batch_fd = m->batch_fd_started();
    o.batch_port = m->batch_port_started();
    return 0;
  });
  m->stop("test", {}, 0, true);
  // An empty round trip: whatever stop queued on the loop has run before the loop is torn down.
  client.call([] { return 0; });
  return o;
}

}  // namespace

TEST(NatPunch, PortPreservingNatChoosesBatchFdAndPunches) {
  std::string why;
  // Where the bed cannot be set up the test is skipped with the reason instead of failing.
  if (!NatBed::available(&why))
    GTEST_SKIP() << why;
  const auto o = punch(NatBed::Variant::PortPreserving);
  EXPECT_TRUE(o.batch_fd);
  EXPECT_FALSE(o.batch_port);
  EXPECT_TRUE(o.won);
}

TEST(NatPunch, FullyRandomNatChoosesBatchPort) {
  std::string why;
  if (!NatBed::available(&why))
    GTEST_SKIP() << why;
  // No punch is expected here, so the run ends as soon as a mode is chosen, and won is not
  // checked.
  const auto o = punch(NatBed::Variant::FullyRandom, true);
  EXPECT_TRUE(o.batch_port);
  EXPECT_FALSE(o.batch_fd);
}

// With UDP dropped by both NATs the relay in the WAN carries the connection both ways.
TEST(NatPunch, RelayCarriesTheConnectionWhenUdpIsDropped) {
  std::string why;
  if (!NatBed::available(&why))
    GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(bed.ok()) << bed.error();
  NsLoop wan(bed, Side::Wan);
  std::unique_ptr<p2psim::RelaySim> relay;
  wan.call([&] {
    relay = std::make_unique<p2psim::RelaySim>(wan.io.ctx, make_address(NatBed::relayAddr()), 3480);
    return 0;
  });
  boost::asio::io_context dev_io;
  boost::asio::ip::tcp::socket dev(dev_io);
  {
    auto g = bed.enter(Side::Device);
    // The constructor above created no descriptor; open does, so this is the call that has to run
    // inside the device's namespace. The connect below can then happen outside it.
    dev.open(boost::asio::ip::tcp::v4());
  }
  dev.connect(boost::asio::ip::tcp::endpoint(make_address(NatBed::relayAddr()), 3480));
  // Laid out like the UDP registration, but with length 10: eight bytes for the number and two
  // bytes of 0xFF.
  bytes reg{p2psim::RelaySim::kDeviceRegister, 10, 0, 0, 0};
  for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(kRandom >> (8 * i)));
  reg.push_back(0xFF);
  reg.push_back(0xFF);
  boost::asio::write(dev, boost::asio::buffer(reg));

  NsLoop client(bed, Side::Client);
  auto router = std::make_shared<Router>();
  auto m = std::make_shared<Reporting<session_turn_mng_impl>>(client.io, "did1", std::weak_ptr<client_base>(), 31,
                                                               "http", router);
  m->start("test", 0);
  ASSERT_TRUE(wait_for([&] { return router->count() == 1; }, 5000));
  router->reply(std::string("{\"server_list\":[{\"ip\":\"") + NatBed::relayAddr() +
                "\",\"port\":3480,\"time\":0}],\"uuid\":\"r\",\"random\":" + std::to_string(kRandom) +
                ",\"create_time\":5000}");
  ASSERT_TRUE(wait_for([&] { return !m->got().empty(); }, 8000));
  ASSERT_EQ(m->got()[0].status, 1);
  auto app = std::make_shared<App>();
  task_info task;
  task.net = app;
  task.conn_id = 1;
  client.call([&] {
    // Started before the frame is sent, so the protocol message reaches the device ahead of the
    // request, the order the checks below rely on.
    m->start_business("test", task);
    buffer_queue q;
    buffer b;
    const auto d = turn_msg::data(reinterpret_cast<const uint8_t *>("GET /"), 5);
    (void)b.append(d.data(), d.size());
    q.push_back(std::move(b));
    m->send_frame(std::move(q));
    return 0;
  });
  // The device reads the protocol message and the request, and answers.
  bytes got;
  // TCP may split the data, so read on until 17 bytes are there: 7 of protocol message and 10 of
  // data message, which is a 5-byte header plus "GET /". The text therefore starts at 7 + 5 = 12.
  while (got.size() < 7 + 10) {
    uint8_t buf[64];
    const size_t n = dev.read_some(boost::asio::buffer(buf));
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got[0], 103);
  EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 17), "GET /");
  const auto answer = turn_msg::data(reinterpret_cast<const uint8_t *>("200 OK"), 6);
  boost::asio::write(dev, boost::asio::buffer(answer));
  EXPECT_TRUE(wait_for([&] { return app->received() == "200 OK"; }, 5000));
  m->stop("test", {}, 0, true);
  client.call([] { return 0; });
  wan.call([&] {
    // Released on the loop it was built on, while that loop still runs.
    relay.reset();
    return 0;
  });
}
