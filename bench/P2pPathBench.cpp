// P2P v1 paths in the NAT bed: time to the first path per NAT variant (punched, or relayed with
// UDP dropped) and relay throughput against a direct TCP copy across the same bed.
// Prints figures; never fails on time. Needs root (namespaces).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "NatBed.h"
#include "RelaySim.h"
#include "StunSim.h"
#include "v1/stun/session_stun_mng_impl.h"
#include "v1/turn/session_turn_mng_impl.h"
#include "v1/turn/turn_msg.h"

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace wz_p2p_v1;
using netbed::NatBed;
using Side = NatBed::Side;
using sclock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kRandom = 0x7777;

struct Router : router_calls {
  uint32_t call(call_param c) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(c));
    return next++;
  }
  int cancel(const std::string &, uint32_t) override { return 0; }
  int borrow_token(token_callback_info req, bool) override {
    std::thread([req]() mutable { req.cb(req); }).detach();
    return 0;
  }
  void return_token(uint32_t, bool) override {}
  bool reply(const std::string &body) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        if (!calls.empty())
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    call_param c;
    {
      std::lock_guard<std::mutex> l(m);
      if (calls.empty())
        return false;
      c = calls[0];
    }
    const std::string head = R"({"ret":"ok"})";
    sess_callback_info i;
    i.head = head.data();
    i.head_len = static_cast<uint32_t>(head.size());
    i.body = body.data();
    i.body_len = static_cast<uint32_t>(body.size());
    i.seq = 1;
    c.cb(i);
    return true;
  }
  std::mutex m;
  std::vector<call_param> calls;
  uint32_t next = 1;
};

template <class Base>
class Reporting : public Base {
 public:
  using Base::Base;
  int report(notify_status_info info) override {
    if (info.status == 1)
      first = true;
    done = true;
    return 0;
  }
  std::atomic<bool> first{false}, done{false};
};

struct NsLoop {
  io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.ctx.get_executor()};
  std::thread t;
  NsLoop(const NatBed &bed, Side side) {
    std::promise<void> in;
    t = std::thread([&bed, side, &in, this] {
      auto g = bed.enter(side);
      in.set_value();
      io.ctx.run();
    });
    in.get_future().wait();
  }
  ~NsLoop() {
    work.reset();
    io.ctx.stop();
    t.join();
  }
};

void punch_time(NatBed::Variant v) {
  NatBed bed(v);
  if (!bed.ok()) {
    std::printf("%-16s bed failed: %s\n", NatBed::variantName(v), bed.error().c_str());
    return;
  }
  NsLoop wan(bed, Side::Wan), client(bed, Side::Client);
  std::unique_ptr<p2psim::StunSim> a, b;
  std::promise<void> made;
  boost::asio::post(wan.io.ctx, [&] {
    a = std::make_unique<p2psim::StunSim>(wan.io.ctx, make_address(NatBed::stunAddr(1)), 3478);
    b = std::make_unique<p2psim::StunSim>(wan.io.ctx, make_address(NatBed::stunAddr(2)), 3478);
    made.set_value();
  });
  made.get_future().wait();
  boost::asio::io_context dio;
  std::unique_ptr<udp::socket> dev;
  {
    auto g = bed.enter(Side::Device);
    dev = std::make_unique<udp::socket>(dio, udp::endpoint(make_address(bed.deviceAddr()), 0));
  }
  dev->non_blocking(true);
  std::atomic<bool> stop{false};
  std::thread dt([&] {
    std::vector<uint8_t> reg{p2psim::StunSim::kDeviceRegister, 8, 0, 0, 0}, buf(2048);
    for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(kRandom >> (8 * i)));
    auto last = sclock::now() - std::chrono::seconds(1);
    while (!stop) {
      boost::system::error_code ec;
      if (sclock::now() - last > std::chrono::milliseconds(200)) {
        for (int n : {1, 2})
          dev->send_to(boost::asio::buffer(reg), udp::endpoint(make_address(NatBed::stunAddr(n)), 3478), 0, ec);
        last = sclock::now();
      }
      udp::endpoint from;
      const size_t n = dev->receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (buf[0] == stun_type::candidate) {
        if (auto c = stun_msg::read_candidate(buf.data(), n))
          dev->send_to(boost::asio::buffer(stun_msg::null_msg()),
                       udp::endpoint(boost::asio::ip::address_v4(ntohl(c->cand.addr)), c->cand.port), 0, ec);
      } else if (buf[0] == stun_type::syn) {
        if (auto f = stun_msg::read_syn(buf.data(), n))
          dev->send_to(boost::asio::buffer(stun_msg::synack(f->fd, f->dst, 0xFFFF)), from, 0, ec);
      }
    }
  });
  auto router = std::make_shared<Router>();
  auto m = std::make_shared<Reporting<session_stun_mng_impl>>(client.io, "d", std::weak_ptr<client_base>(), 1, "http",
                                                               0, false, router);
  const auto t0 = sclock::now();
  m->start("bench", 0);
  router->reply(std::string("{\"server_list\":[{\"ip\":\"") + NatBed::stunAddr(1) + "\",\"port\":3478},{\"ip\":\"" +
                NatBed::stunAddr(2) + "\",\"port\":3478}],\"uuid\":\"b\",\"random\":" + std::to_string(kRandom) +
                ",\"create_time\":8000,\"client_heartbeat_timeout\":20000,\"retransmit\":[100,200],"
                "\"socket_number\":64,\"send_packet_us\":200,\"times_per_ip\":2000}");
  while (!m->done && sclock::now() - t0 < std::chrono::seconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now() - t0).count();
  std::printf("%-16s punched path: %s after %lld ms\n", NatBed::variantName(v), m->first ? "yes" : "no",
              static_cast<long long>(ms));
  m->stop("bench", {}, 0, true);
  stop = true;
  dt.join();
  std::promise<void> gone;
  boost::asio::post(wan.io.ctx, [&] {
    a.reset();
    b.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

class Sink : public app_connection {
 public:
  void send_in_loop(buffer) override {}
  buffer_queue steal_first_cached_msg(std::string &) override { return {}; }
};

void relay_figures() {
  NatBed bed(NatBed::Variant::UdpDropped);
  if (!bed.ok()) {
    std::printf("relay: bed failed: %s\n", bed.error().c_str());
    return;
  }
  NsLoop wan(bed, Side::Wan), client(bed, Side::Client);
  std::unique_ptr<p2psim::RelaySim> relay;
  std::unique_ptr<tcp::acceptor> direct;
  std::promise<void> made;
  boost::asio::post(wan.io.ctx, [&] {
    relay = std::make_unique<p2psim::RelaySim>(wan.io.ctx, make_address(NatBed::relayAddr()), 3480);
    made.set_value();
  });
  made.get_future().wait();
  boost::asio::io_context dio;
  tcp::socket dev(dio);
  {
    auto g = bed.enter(Side::Device);
    dev.open(tcp::v4());
  }
  dev.connect(tcp::endpoint(make_address(NatBed::relayAddr()), 3480));
  std::vector<uint8_t> reg{p2psim::RelaySim::kDeviceRegister, 10, 0, 0, 0};
  for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(kRandom >> (8 * i)));
  reg.push_back(0xFF);
  reg.push_back(0xFF);
  boost::asio::write(dev, boost::asio::buffer(reg));
  auto router = std::make_shared<Router>();
  auto m = std::make_shared<Reporting<session_turn_mng_impl>>(client.io, "d", std::weak_ptr<client_base>(), 2, "http",
                                                               router);
  const auto t0 = sclock::now();
  m->start("bench", 0);
  router->reply(std::string("{\"server_list\":[{\"ip\":\"") + NatBed::relayAddr() +
                "\",\"port\":3480,\"time\":0}],\"uuid\":\"r\",\"random\":" + std::to_string(kRandom) +
                ",\"create_time\":5000}");
  while (!m->done && sclock::now() - t0 < std::chrono::seconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%-16s relayed path: %s after %lld ms\n", "udp_dropped", m->first ? "yes" : "no",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now() - t0).count()));
  if (!m->first)
    return;
  task_info task;
  task.net = std::make_shared<Sink>();
  task.conn_id = 1;
  boost::asio::post(client.io.ctx, [&] { m->start_business("bench", task); });
  constexpr size_t kChunk = 16384, kTotal = 64u << 20;
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> b(65536);
    boost::system::error_code ec;
    while (received < kTotal + 7) {
      const size_t n = dev.read_some(boost::asio::buffer(b), ec);
      if (ec)
        break;
      received += n;
    }
  });
  const auto msg = turn_msg::data(std::vector<uint8_t>(kChunk, 0x5A).data(), kChunk);
  const auto r0 = sclock::now();
  size_t sent = 0;
  while (sent < kTotal) {
    if (sent > received + (4u << 20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    buffer_queue q;
    for (int i = 0; i < 16 && sent < kTotal; ++i, sent += kChunk) {
      buffer b;
      (void)b.append(msg.data(), msg.size());
      q.push_back(std::move(b));
    }
    auto qp = std::make_shared<buffer_queue>(std::move(q));
    boost::asio::post(client.io.ctx, [&m, qp] { m->send_frame(std::move(*qp)); });
  }
  while (received < kTotal && sclock::now() - r0 < std::chrono::seconds(60)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double relay_s = std::chrono::duration<double>(sclock::now() - r0).count();
  const double relay_mb = static_cast<double>(received) / 1e6 / relay_s;
  dev.close();
  reader.join();
  m->stop("bench", {}, 0, true);

  // Direct TCP copy across the same NAT: client LAN -> sink in the WAN.
  std::promise<uint16_t> port;
  std::atomic<size_t> got{0};
  std::thread sink([&] {
    auto g = bed.enter(Side::Wan);
    boost::asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(make_address(NatBed::relayAddr()), 0));
    port.set_value(acc.local_endpoint().port());
    tcp::socket s(io);
    acc.accept(s);
    std::vector<uint8_t> b(65536);
    boost::system::error_code ec;
    for (;;) {
      const size_t n = s.read_some(boost::asio::buffer(b), ec);
      if (ec)
        break;
      got += n;
    }
  });
  const uint16_t p = port.get_future().get();
  boost::asio::io_context cio;
  tcp::socket c(cio);
  {
    auto g = bed.enter(Side::Client);
    c.open(tcp::v4());
  }
  c.connect(tcp::endpoint(make_address(NatBed::relayAddr()), p));
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  const auto d0 = sclock::now();
  for (size_t s = 0; s < kTotal; s += kChunk) boost::asio::write(c, boost::asio::buffer(chunk));
  c.shutdown(tcp::socket::shutdown_send);
  while (got < kTotal) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double direct_s = std::chrono::duration<double>(sclock::now() - d0).count();
  c.close();
  sink.join();
  const double direct_mb = static_cast<double>(kTotal) / 1e6 / direct_s;
  std::printf("relay %.1f MB/s, direct TCP %.1f MB/s, ratio %.2f (target 0.9)\n", relay_mb, direct_mb,
              relay_mb / direct_mb);
  std::promise<void> gone;
  boost::asio::post(wan.io.ctx, [&] {
    relay.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

}  // namespace

int main() {
  std::string why;
  if (!NatBed::available(&why)) {
    std::printf("NAT bed not available: %s\n", why.c_str());
    return 0;
  }
  punch_time(NatBed::Variant::PortPreserving);
  punch_time(NatBed::Variant::FullyRandom);
  relay_figures();
  std::printf("punched-path throughput: not measured here (see ptcp_netns_bench for the channel over a link)\n");
  return 0;
}
