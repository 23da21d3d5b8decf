// v1 pseudo-TCP over UDP between a namespace pair, beside kernel TCP with its window clamped to
// the same 61440 bytes. The kernel here has no netem, so delay and loss come from a UDP relay
// in the device namespace (25 ms each way, 0 / 1 / 5 % loss); kernel TCP cannot pass that relay
// and runs over the bare veth link, where pseudo-TCP is shown too. Prints MB/s and the process's
// CPU time per MB (both ends and the relay run in this process).
//
//   ptcp_netns_bench [--mib N] [--channels N]    (root; needs the namespace bed)
#include <NetBed.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sim/PtcpSim.h>
#include <sys/socket.h>
#include <udp/ImpairRelay.h>
#include <udp/UdpMux.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace wz_ptcp;

namespace {

// Process CPU time is the sum over all threads, so the difference of two calls can exceed the
// elapsed wall time when several threads are busy.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Receive side of a pseudo-TCP run. The device mux calls on() for its events while run_ptcp polls
// finished(); m guards got and done_at, which both sides touch. Times in done_at are seconds since
// t0.
struct Counter {
  ptcpnet::UdpMux* mux = nullptr;
  std::mutex m;
  std::map<uint32_t, uint64_t> got;
  std::map<uint32_t, double> done_at;
  std::chrono::steady_clock::time_point t0;
  uint64_t want = 0;
  void on(uint32_t conv, ptcp_state s) {
    // mux is null until run_ptcp has built the device mux, so an event arriving earlier is dropped
    // here.
    if (s != ptcp_state::READABLE || !mux) return;
    uint8_t buf[16384];
    int r;
    std::lock_guard<std::mutex> l(m);
    while ((r = mux->mux()->get_data(conv, buf, sizeof buf)) > 0) got[conv] += static_cast<uint64_t>(r);
    // Only the first time a channel reaches want is stamped; later events leave its finish time as
    // it was.
    if (got[conv] >= want && done_at.count(conv) == 0)
      done_at[conv] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  size_t finished() {
    std::lock_guard<std::mutex> l(m);
    return done_at.size();
  }
};

// cpu is in CPU seconds for the whole transfer. lo and hi are the slowest and fastest channel in
// MB/s and stay 0 for kernel TCP, which has no channels.
struct Figures {
  double seconds = 0, cpu = 0, lo = 0, hi = 0;
  bool ok = false;
};

// `channels` channels of `each` bytes from the tool to the device, optionally through the relay.
Figures run_ptcp(netbed::NetBed& bed, uint32_t channels, uint64_t each, bool relayed, double loss) {
  // Declared before the muxes because the device callback holds a reference to it: it must be
  // destroyed after them.
  Counter dev_count;
  std::unique_ptr<ptcpnet::UdpMux> dev, tool;
  std::unique_ptr<ptcpnet::ImpairRelay> relay;
  {
    // A socket stays in the network namespace it was created in, so the guard is needed only while
    // the endpoints are built.
    auto g = bed.enterDevice();
    dev = std::make_unique<ptcpnet::UdpMux>(udp::endpoint(make_address(bed.deviceAddr()), 0),
                                            [&](uint32_t c, ptcp_state s) { dev_count.on(c, s); });
    // The relay forwards to the device mux, whose port the kernel picks (port 0), so dev has to
    // exist first.
    if (relayed)
      relay = std::make_unique<ptcpnet::ImpairRelay>(udp::endpoint(make_address(bed.deviceAddr()), 0),
                                                     udp::endpoint(make_address(bed.deviceAddr()), dev->port()),
                                                     ptcpnet::ImpairConfig{25, loss, 0.0, 7});
  }
  {
    auto g = bed.enterTool();
    tool = std::make_unique<ptcpnet::UdpMux>(udp::endpoint(make_address(bed.toolAddr()), 0), nullptr);
  }
  // mux and want must be set before the first send: on() ignores events while mux is null, and a
  // want of 0 would count as reached at the first event.
  dev_count.mux = dev.get();
  dev_count.want = each;
  tool->set_peer(udp::endpoint(make_address(bed.deviceAddr()), relayed ? relay->front_port() : dev->port()));

  // One buffer serves all channels. Only its first MiB carries the pattern and the rest stays
  // zero, which is enough because the receiver counts bytes and does not compare them.
  std::vector<uint8_t> block(each);
  for (uint64_t i = 0; i < std::min<uint64_t>(each, 1 << 20); ++i) block[i] = ptcpsim::stream_byte(i);
  const double c0 = cpu_seconds();
  dev_count.t0 = std::chrono::steady_clock::now();
  for (uint32_t c = 0; c < channels; ++c) {
    tool->call([&] { return tool->mux()->new_ptcp(1 + c); });
    // The length is passed as an int32_t, so each must stay below 2 GiB; for one channel that
    // means --mib 2047 at most.
    tool->call([&] { return tool->mux()->send(1 + c, block.data(), static_cast<int32_t>(each)); });
  }
  // Ends a stalled run. For scale, 64 MiB at the window bound of 1.2288 MB/s takes about 55 s. The
  // 10 ms poll does not blur the result, since finish times are stamped in the callback.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  while (dev_count.finished() < channels && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Figures f;
  f.cpu = cpu_seconds() - c0;
  f.ok = dev_count.finished() == channels;
  f.lo = 1e18;
  for (auto& d : dev_count.done_at) {
    // The run lasts as long as its slowest channel, while each rate uses the channel's own finish
    // time: 4 MiB done after 4 s gives 4.194 / 4 = 1.049 MB/s.
    f.seconds = std::max(f.seconds, d.second);
    const double rate = each / 1e6 / d.second;
    f.lo = std::min(f.lo, rate);
    f.hi = std::max(f.hi, rate);
  }
  tool.reset();
  dev.reset();
  return f;
}

Figures run_kernel_tcp(netbed::NetBed& bed, uint64_t bytes) {
  int lfd;
  {
    auto g = bed.enterDevice();
    lfd = socket(AF_INET, SOCK_STREAM, 0);
  }
  int clamp = 61440, one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() so the clamp is in place before a connection can arrive; the server thread
  // sets it again on the accepted socket.
  setsockopt(lfd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, bed.deviceAddr(), &sa.sin_addr);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  // The bind used port 0; this puts the chosen port into sa, which the client then connects to.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen(lfd, 1);
  std::atomic<uint64_t> got{0};
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(n);
    close(fd);
  });
  int cfd;
  {
    auto g = bed.enterTool();
    cfd = socket(AF_INET, SOCK_STREAM, 0);
  }
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  Figures f;
  if (connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::vector<char> buf(65536, 'x');
    uint64_t sent = 0;
    // write() may take less than asked, so the loop advances by what was accepted and trims the
    // last request to the bytes left.
    while (sent < bytes) {
      const ssize_t n = write(cfd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
  }
  // The half-close makes the server's read() return 0 once all data is consumed; without it the
  // join would not return.
  shutdown(cfd, SHUT_WR);
  server.join();
  // Taken after the join, so the time covers delivery to the reader and not just the last write
  // into the socket buffer.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = cpu_seconds() - c0;
  f.ok = got == bytes;
  close(cfd);
  close(lfd);
  return f;
}

// With 64 MiB, mb is 67.109, so 0.5 CPU seconds print as 7.451 ms/MB.
void print(const char* what, const Figures& f, uint64_t bytes) {
  const double mb = bytes / 1e6;
  std::printf("%-44s %9.3f MB/s  %7.2f s  cpu %7.3f ms/MB  %s\n", what, f.seconds > 0 ? mb / f.seconds : 0, f.seconds,
              f.cpu * 1000 / mb, f.ok ? "ok" : "INCOMPLETE");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  uint32_t channels = 16;
  // Options are read in pairs: a flag without a value at the end is ignored and an unknown pair is
  // skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--channels")) channels = static_cast<uint32_t>(std::atoi(argv[i + 1]));
  }
  std::string why;
  if (!netbed::NetBed::available(&why)) {
    std::printf("namespace bed not available: %s\n", why.c_str());
    return 0;
  }
  netbed::NetBed bed;
  if (!bed.ok()) {
    std::printf("namespace bed failed: %s\n", bed.error().c_str());
    return 0;
  }
  const uint64_t bytes = mib << 20;
  // At most one window can be in flight per round trip: 61440 bytes / 0.05 s = 1.2288 MB/s.
  std::printf("%llu MiB over one channel; window bound at 50 ms RTT %.3f MB/s\n", static_cast<unsigned long long>(mib),
              61440 / 0.05 / 1e6);
  print("kernel TCP, clamp 61440, bare veth", run_kernel_tcp(bed, bytes), bytes);
  print("v1 ptcp over UDP, bare veth", run_ptcp(bed, 1, bytes, false, 0), bytes);
  for (double loss : {0.0, 0.01, 0.05}) {
    char name[64];
    std::snprintf(name, sizeof name, "v1 ptcp over UDP, relay 50 ms RTT, loss %.0f%%", loss * 100);
    print(name, run_ptcp(bed, 1, bytes, true, loss), bytes);
  }
  // The total is split between the channels, but each gets at least 1 MiB: 64 MiB over 16 channels
  // is 4 MiB each, while over 128 it is raised to 1 MiB each, 128 MiB in all.
  const uint64_t each = std::max<uint64_t>(bytes / channels, 1 << 20);
  const Figures f = run_ptcp(bed, channels, each, true, 0);
  // The total divides all bytes by the slowest channel's time, so one laggard lowers it. A ratio
  // of 8 against the 1.2288 MB/s bound means the channels together moved eight full windows per
  // round trip.
  std::printf("%u channels via relay, 50 ms RTT: total %.3f MB/s (%.2f x one window bound), per channel %.3f..%.3f MB/s,"
              " max/min %.2f, cpu %.3f ms/MB %s\n",
              channels, each * channels / 1e6 / f.seconds, each * channels / 1e6 / f.seconds / 1.2288, f.lo, f.hi,
              f.lo > 0 ? f.hi / f.lo : 0.0, f.cpu * 1000 / (each * channels / 1e6), f.ok ? "ok" : "INCOMPLETE");
  return 0;
}
