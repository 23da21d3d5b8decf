// P2P v1 paths in the NAT bed, the whole road: the library through its flat API in the client
// LAN, p2psim's router, STUN servers and relay in the WAN, devsim's v1 device end behind the
// device's NAT. Prints, per NAT variant, the time from the mapping call to its answer and to each
// path; then the throughput of an application connection through the mapped port over the
// punched path and over the relay, against a direct TCP copy across the same bed: once unshaped
// and once with every WAN link shaped to 100 Mbit/s (tc tbf; this kernel has no netem).
// Prints figures; never fails on time. Needs root (namespaces).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>

#include "mapping_bed.h"

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using mappingbed::MappingBed;
using netbed::NatBed;
using Side = NatBed::Side;
using sclock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kMapped = 18080;
constexpr uint16_t kBulkPort = 7000;
constexpr size_t kChunk = 64 * 1024;

void limit(int fd) {
  const timeval t{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

long long ms_since(sclock::time_point t0) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now() - t0).count());
}

// A bulk service: a request is one byte, 'D' (the service sends) or 'U' (it reads), and a u64
// byte count; after an upload it answers one byte.
class Bulk {
 public:
  Bulk(const NatBed &bed, Side side, const std::string &addr, uint16_t port) {
    std::promise<bool> up;
    t_ = std::thread([&, side, addr, port] {
      auto g = bed.enter(side);
      boost::system::error_code ec;
      acc_.open(tcp::v4(), ec);
      acc_.set_option(tcp::acceptor::reuse_address(true), ec);
      acc_.bind(tcp::endpoint(make_address(addr), port), ec);
      if (!ec) acc_.listen(8, ec);
      up.set_value(!ec);
      if (ec) return;
      for (;;) {
        tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        serve(s);
      }
    });
    ok_ = up.get_future().get();
  }
  ~Bulk() {
    // accept() does not wake on close; a shutdown of the listening socket ends it.
    if (acc_.is_open()) ::shutdown(acc_.native_handle(), SHUT_RDWR);
    t_.join();
    boost::system::error_code ec;
    acc_.close(ec);
  }
  bool ok() const { return ok_; }

 private:
  // Plain calls with time limits: a stalled path ends the exchange instead of the bench.
  static void serve(tcp::socket &sock) {
    const int fd = sock.native_handle();
    limit(fd);
    uint8_t req[9];
    if (!recv_all(fd, req, sizeof req)) return;
    uint64_t n = 0;
    std::memcpy(&n, req + 1, 8);
    std::vector<uint8_t> b(kChunk, 0x5A);
    if (req[0] == 'D') {
      for (uint64_t left = n; left > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (!send_all(fd, b.data(), k)) return;
        left -= k;
      }
    } else {
      for (uint64_t left = n; left > 0;) {
        const ssize_t r = ::recv(fd, b.data(), static_cast<size_t>(std::min<uint64_t>(left, kChunk)), 0);
        if (r <= 0) return;
        left -= static_cast<uint64_t>(r);
      }
      const uint8_t done = 1;
      (void)send_all(fd, &done, 1);
    }
    ::shutdown(fd, SHUT_WR);
  }

  boost::asio::io_context io_;
  tcp::acceptor acc_{io_};
  std::thread t_;
  bool ok_ = false;
};

// MB/s of one transfer of n bytes from (download) or to the service at ep; 0 when it fails.
// Runs on the calling thread, so in the namespace it is in.
double transfer(const tcp::endpoint &ep, bool download, uint64_t n) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(ep, ec);
  if (ec) return 0;
  s.set_option(tcp::no_delay(true), ec);
  const int fd = s.native_handle();
  limit(fd);
  uint8_t req[9] = {static_cast<uint8_t>(download ? 'D' : 'U')};
  std::memcpy(req + 1, &n, 8);
  const auto t0 = sclock::now();
  if (!send_all(fd, req, sizeof req)) return 0;
  std::vector<uint8_t> b(kChunk, 0x5A);
  uint64_t moved = 0;
  if (download) {
    while (moved < n) {
      const ssize_t r = ::recv(fd, b.data(), b.size(), 0);
      if (r <= 0) return 0;
      moved += static_cast<uint64_t>(r);
    }
  } else {
    for (; moved < n; moved += kChunk)
      if (!send_all(fd, b.data(), kChunk)) return 0;
    uint8_t done = 0;
    if (!recv_all(fd, &done, 1)) return 0;
  }
  return static_cast<double>(n) / 1e6 / std::chrono::duration<double>(sclock::now() - t0).count();
}

// Shapes every WAN link to mbit in both directions (tbf on each end of the two NAT uplinks), as
// a device's and an application's internet links are; 0 leaves the bed unshaped. False when tc
// refused.
bool shape_wan(const NatBed &bed, int mbit) {
  if (mbit <= 0) return true;
  const std::string rate = std::to_string(mbit) + "mbit";
  const std::pair<Side, const char *> ends[] = {
      {Side::NatA, "wan0"}, {Side::Wan, "pa"}, {Side::NatB, "wan0"}, {Side::Wan, "pb"}};
  for (const auto &e : ends)
    if (bed.run(e.first, {"tc", "qdisc", "replace", "dev", e.second, "root", "tbf", "rate", rate, "burst", "64kb",
                          "latency", "100ms"}) != 0)
      return false;
  return true;
}

void first_path(NatBed::Variant v) {
  MappingBed b(v);
  if (!b.ok() || !b.start_devsim()) {
    std::fprintf(stderr, "%-16s bed failed: %s\n", NatBed::variantName(v), b.error().c_str());
    return;
  }
  if (b.connect() != 0) {
    std::fprintf(stderr, "%-16s connect failed\n", NatBed::variantName(v));
    return;
  }
  const auto t0 = sclock::now();
  const int r = b.start_mapping(kMapped);
  const long long answered = ms_since(t0);
  const bool relay = b.wait_log("add_turn_successed_list", 10s);
  const long long relay_ms = ms_since(t0);
  const bool punched = b.wait_log("add_stun_successed_list", relay ? 10s : 1ms);
  const long long punch_ms = ms_since(t0);
  std::fprintf(stderr, "%-16s mapping answered %d after %lld ms; relay %s (%lld ms); punched %s (%lld ms)\n",
              NatBed::variantName(v), r, answered, relay ? "yes" : "no", relay ? relay_ms : -1LL,
              punched ? "yes" : "no", punched ? punch_ms : -1LL);
}

// One transfer each way through the mapped port, on the one path the bed leaves open.
void path_throughput(NatBed::Variant v, bool relay, const char *name, uint64_t n, int mbit, double *down,
                     double *up) {
  mappingbed::Settings s;
  s.relay = relay;
  MappingBed b(v, s);
  *down = *up = 0;
  if (!b.ok() || !shape_wan(b.bed(), mbit)) {
    std::fprintf(stderr, "%s: bed failed: %s\n", name, b.error().c_str());
    return;
  }
  Bulk bulk(b.bed(), Side::Device, b.bed().deviceAddr(), kBulkPort);
  if (!bulk.ok() ||
      !b.start_devsim({"--set", std::string("p2pv1.target.1=") + b.bed().deviceAddr() + ":" + std::to_string(kBulkPort)}) ||
      b.map(kMapped) != 0) {
    std::fprintf(stderr, "%s: mapping failed\n", name);
    return;
  }
  if (!relay && !b.wait_log("add_stun_successed_list", 10s)) {
    std::fprintf(stderr, "%s: no punched path\n", name);
    return;
  }
  const tcp::endpoint mapped(make_address("127.0.0.1"), kMapped);
  *down = transfer(mapped, true, n);
  *up = transfer(mapped, false, n);
}

// mbit 0: the bed as fast as the machine copies (processes and copies dominate); otherwise every
// WAN link shaped to mbit, where the links dominate as they do for users.
void throughput(int mbit, uint64_t bytes) {
  double punch_down = 0, punch_up = 0, relay_down = 0, relay_up = 0, direct_down = 0, direct_up = 0;
  path_throughput(NatBed::Variant::PortPreserving, false, "punched", bytes, mbit, &punch_down, &punch_up);
  path_throughput(NatBed::Variant::UdpDropped, true, "relay", bytes, mbit, &relay_down, &relay_up);
  {
    NatBed bed(NatBed::Variant::UdpDropped);
    if (!bed.ok() || !shape_wan(bed, mbit)) return;
    Bulk bulk(bed, Side::Wan, NatBed::relayAddr(), kBulkPort);
    auto in = bed.enter(Side::Client);
    const tcp::endpoint ep(make_address(NatBed::relayAddr()), kBulkPort);
    direct_down = transfer(ep, true, bytes);
    direct_up = transfer(ep, false, bytes);
  }
  if (mbit > 0)
    std::fprintf(stderr, "throughput of %llu MiB with every WAN link at %d Mbit/s, MB/s   down   up\n",
                 static_cast<unsigned long long>(bytes >> 20), mbit);
  else
    std::fprintf(stderr, "throughput of %llu MiB, unshaped bed, MB/s    down (device to app)   up (app to device)\n",
                 static_cast<unsigned long long>(bytes >> 20));
  std::fprintf(stderr, "  punched path                  %8.1f              %8.1f\n", punch_down, punch_up);
  std::fprintf(stderr, "  relay                         %8.1f              %8.1f\n", relay_down, relay_up);
  std::fprintf(stderr, "  direct TCP across the bed     %8.1f              %8.1f\n", direct_down, direct_up);
  if (direct_down > 0 && direct_up > 0)
    std::fprintf(stderr, "  relay / direct: down %.2f, up %.2f (target 0.9); punched / direct: down %.2f, up %.2f\n",
                relay_down / direct_down, relay_up / direct_up, punch_down / direct_down, punch_up / direct_up);
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  if (!MappingBed::available(&why)) {
    std::fprintf(stderr, "NAT bed not available: %s\n", why.c_str());
    return 0;
  }
  const bool only_throughput = argc > 1 && std::strcmp(argv[1], "--throughput") == 0;
  if (!only_throughput) {
    std::fprintf(stderr, "time to the first path, from the mapping call:\n");
    for (auto v : {NatBed::Variant::PortPreserving, NatBed::Variant::FullyRandom, NatBed::Variant::UdpDropped,
                   NatBed::Variant::SameLan})
      first_path(v);
  }
  throughput(0, 64u << 20);
  throughput(100, 32u << 20);
  return 0;
}
