// Helpers shared by the v0 punch tests: a scripted IoT side and device session, UDP peers on
// loopback that play the STUN server and the device, and v0 frames built by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <client_device.pb.h>
#include <client_stun.pb.h>
#include <iot_punch.pb.h>

#include "../idle_session.h"
#include "../../arrival_time.h"
#include "v0/common/io_service.h"
#include "v0/session/p2p_session_base.h"
#include "v0/stun/client_manager_stun.h"
#include "v0/stun/session_stun.h"

namespace punchtest {

using namespace std::chrono_literals;

// Records what the manager asks of the IoT side and answers nothing by itself; a test plays the
// answer by handing a reply to the manager. The vectors are filled by the manager's calls and read
// by the test, so each method takes m before touching them.
struct scripted_iot : wz_p2p::iot_stun_service {
  struct ask {
    uint32_t seq;
    std::string id;
    uint16_t port;
  };
  std::mutex m;
  std::vector<ask> asks;
  std::vector<uint32_t> removed;
  std::vector<iot_punch::PunchState> reports;
  // Returning 0 only accepts the request. The recorded port is the one bench::start later hands to
  // the test as the manager's local port.
  int get_stun_server_addr(std::shared_ptr<wz_p2p::iot_stun_requester> mgr, std::string id, uint16_t port) override {
    std::lock_guard<std::mutex> l(m);
    asks.push_back({mgr->iot_index(), std::move(id), port});
    return 0;
  }
  void remove_session_stun(uint32_t index, std::string) override {
    std::lock_guard<std::mutex> l(m);
    removed.push_back(index);
  }
  void report_stun_log(iot_punch::PunchState&& s, std::string) override {
    std::lock_guard<std::mutex> l(m);
    reports.push_back(std::move(s));
  }
  // Runs f with m held, so f must not call with() or a recording method again: std::mutex is not
  // recursive. The plain auto return type yields a value, never a reference into the guarded
  // vectors.
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> l(m);
    return f(*this);
  }
};

struct notify {
  int code;
  unsigned by;
  wz_p2p::map_info info;
  uint32_t path;  // the reporting manager's seq
};

struct scripted_session : v0test::idle_session {
  std::mutex m;
  std::condition_variable cv;
  std::vector<notify> maps;
  void map_notify(jt_p2p_error_code code, unsigned by, wz_p2p::map_info&& info, uint32_t path) override {
    std::lock_guard<std::mutex> l(m);
    maps.push_back({code, by, std::move(info), path});
    cv.notify_all();
  }
  // Returns the oldest report without removing it, so a second call gives the same one at once;
  // count() tells whether more came. Gives nullopt if none arrives within limit.
  std::optional<notify> wait_map(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, limit, [&] { return !maps.empty(); })) return std::nullopt;
    return maps.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return maps.size();
  }
};

// A UDP socket on 127.0.0.1 playing a STUN server or a device; datagrams carry their arrival time.
struct peer {
  int fd = -1;
  uint16_t port = 0;
  peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    p2ptest::stamp_arrivals(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0 here, so the kernel picks a free one; getsockname then reads it
    // back, which lets several peers live side by side.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~peer() { ::close(fd); }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  peer(const peer&) = delete;
  struct datagram {
    std::string bytes;
    uint16_t from;
    std::chrono::nanoseconds arrived;  // CLOCK_REALTIME
  };
  // Gives nullopt on a timeout or an error, while an empty datagram comes back with empty bytes.
  // The limit must be above zero, because a zero SO_RCVTIMEO means waiting without end.
  std::optional<datagram> recv(std::chrono::milliseconds limit = 3s) {
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buf[70000];
    sockaddr_in a{};
    socklen_t n = sizeof a;
    std::chrono::nanoseconds arrived;
    const ssize_t r = p2ptest::recv_stamped(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &n, &arrived);
    if (r < 0) return std::nullopt;
    return datagram{std::string(buf, static_cast<size_t>(r)), ntohs(a.sin_port), arrived};
  }
  // The next datagram of frame type tag (others are skipped) within limit.
  std::optional<datagram> recv_type(uint8_t tag, std::chrono::milliseconds limit = 3s) {
    // The deadline is fixed once, so skipped datagrams do not extend the wait. Those skipped are
    // consumed and cannot be received later.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The cast drops fractions, so under a millisecond left counts as expired; this also keeps a
      // zero limit from reaching recv.
      if (left <= 0ms) return std::nullopt;
      auto d = recv(left);
      if (!d) return std::nullopt;
      if (!d->bytes.empty() && static_cast<uint8_t>(d->bytes[0]) == tag) return d;
    }
  }
  // Goes out from the bound socket, so the receiver sees this peer's port as the source.
  void send(const std::string& b, uint16_t to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Discards what is queued and ends at the first 20 ms without a datagram, so that later receives
  // start from fresh traffic.
  void drain() {
    while (recv(20ms)) {
    }
  }
};

// [type][u16 size of first, little-endian][first][second]
inline std::string frame(uint8_t type, const std::string& first, const std::string& second) {
  // The size field holds two bytes, so first may be at most 65535 bytes long; 300 is written as 2C
  // 01. The second part carries no length and runs to the end of the datagram.
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(first.size() & 0xFF));
  f.push_back(static_cast<char>(first.size() >> 8));
  return f + first + second;
}

inline std::string device_reply(const std::string& uuid, const client_device::Device2Client& body,
                                const std::string& via = {}) {
  client_device::Header h;
  if (!via.empty()) h.add_via(via);
  h.set_uuid(uuid);
  // Serialized before the header, which has to carry the body's length.
  const std::string b = body.SerializeAsString();
  h.set_body_length(static_cast<uint32_t>(b.size()));
  return frame(15, h.SerializeAsString(), b);
}

inline std::string syn_ack(const std::string& uuid, std::vector<std::string> protocols) {
  client_device::Device2Client d;
  // mutable_syn_ack marks the member as present even when protocols is empty.
  auto* s = d.mutable_syn_ack();
  for (auto& p : protocols) s->add_support_protocol(p);
  return device_reply(uuid, d);
}

// Endpoints go in as raw bytes, in the form loopback_endpoint builds.
inline std::string stun_candidate(const std::string& uuid, const std::vector<std::string>& endpoints) {
  client_stun::Stun2Client s;
  s.mutable_candidate()->set_uuid(uuid);
  for (const auto& e : endpoints) s.mutable_candidate()->add_endpoint(e);
  client_stun::Header h;
  const std::string b = s.SerializeAsString();
  h.set_body_length(static_cast<uint32_t>(b.size()));
  return frame(10, h.SerializeAsString(), b);
}

// Six bytes: 127.0.0.1 in network order, port low byte first.
inline std::string loopback_endpoint(uint16_t port) {
  // The explicit length 4 is needed because the literal contains zero bytes, which would otherwise
  // end the string after 7F. Port 8080 (0x1F90) is appended as 90 1F.
  return std::string("\x7f\x00\x00\x01", 4) + static_cast<char>(port & 0xFF) + static_cast<char>(port >> 8);
}

struct parsed {
  uint8_t type = 0;
  std::string first, rest;
};
// The reverse of frame: gives nullopt when the three leading bytes are incomplete or the stated
// size exceeds what follows.
inline std::optional<parsed> split(const std::string& d) {
  if (d.size() < 3) return std::nullopt;
  // The casts to uint8_t keep bytes above 7F from being sign-extended; 2C 01 reads as 300.
  const size_t n = static_cast<uint8_t>(d[1]) | (static_cast<uint8_t>(d[2]) << 8);
  // Cannot wrap, since at least three bytes are known to be there. An exact fit passes and leaves
  // rest empty.
  if (d.size() - 3 < n) return std::nullopt;
  return parsed{static_cast<uint8_t>(d[0]), d.substr(3, n), d.substr(3 + n)};
}

inline bool is_body(const std::string& datagram, bool (client_device::Client2Device::*has)() const) {
  auto p = split(datagram);
  client_device::Header h;
  client_device::Client2Device c;
  // The order matters: p is tested before it is dereferenced, and body_length is checked against
  // rest before the parse reads that many bytes. Bytes after the body are ignored.
  return p && h.ParseFromString(p->first) && h.body_length() <= p->rest.size() &&
         c.ParseFromArray(p->rest.data(), static_cast<int>(h.body_length())) && (c.*has)();
}

// The next datagram to p whose body has the given member within limit. Syns repeat and heart beats
// tick meanwhile; on a loaded machine they can be queued ahead of the one awaited.
inline std::optional<peer::datagram> recv_body(peer& p, bool (client_device::Client2Device::*has)() const,
                                               std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  // One deadline covers all attempts; type 13 frames without the wanted member are consumed on the
  // way.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto d = p.recv_type(13, left);
    if (!d) return std::nullopt;
    if (is_body(d->bytes, has)) return d;
  }
}

// Runs f on the I/O thread and returns its result.
template <class F>
auto on_io(wz_p2p::io_service& s, F f) {
  using R = decltype(f());
  // The posted lambda refers to p and f on this stack, which is sound because fut.get() blocks
  // until the result is set. Calling this from the I/O thread itself would wait forever for work
  // that thread can no longer run.
  std::promise<R> p;
  auto fut = p.get_future();
  boost::asio::post(s.context(), [&] {
    if constexpr (std::is_void_v<R>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  });
  return fut.get();
}

// Polls about every 10 ms on the calling thread, so cond may run many times and its side effects
// repeat.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

inline iot_punch::PunchRep punch_rep(const std::string& uuid, std::vector<std::pair<std::string, uint16_t>> devices,
                                     std::vector<std::pair<std::string, uint16_t>> stuns) {
  iot_punch::PunchRep r;
  r.set_uuid(uuid);
  r.set_fast_syn(1);
  r.set_report_log(true);
  // The mutable accessors are reached only inside the loops, so an empty devices or stuns list
  // leaves cand or stun unset rather than present and empty.
  for (auto& [ip, port] : devices) {
    auto* e = r.mutable_cand()->add_endpoint();
    e->set_ip(ip);
    e->set_port(port);
  }
  for (auto& [ip, port] : stuns) {
    auto* h = r.mutable_stun()->add_host();
    h->set_ip(ip);
    h->set_port(port);
  }
  return r;
}

// One manager on its own I/O thread with a scripted IoT side and device session.
struct bench {
  // Declared first and so destroyed last, after the manager and the scripted ends that were used
  // on its thread.
  wz_p2p::io_service svc;
  std::shared_ptr<scripted_iot> iot = std::make_shared<scripted_iot>();
  std::shared_ptr<scripted_session> session = std::make_shared<scripted_session>();
  std::shared_ptr<wz_p2p::client_manager_stun> mgr;
  explicit bench(const std::string& protocol = "auto", wz_p2p::ptcp_mux_factory f = {}) {
    svc.start();
    mgr = std::make_shared<wz_p2p::client_manager_stun>("AB1234", iot, protocol, session, svc);
    mgr->set_ptcp_factory(std::move(f));
  }
  ~bench() {
    mgr->stop(0);
    // The service is still running here, which gives work left over from the stop time to finish
    // before the manager is released and the thread ends.
    std::this_thread::sleep_for(50ms);
    mgr.reset();
    svc.stop();
  }
  uint16_t start() {
    mgr->start();
    uint16_t port = 0;
    // The assignment is part of the condition: the first recorded port is stored and ends the wait
    // only if it is not 0. If no request comes in time, the result is 0.
    eventually([&] { return iot->with([&](scripted_iot& i) { return !i.asks.empty() && (port = i.asks[0].port); }); });
    return port;
  }
  std::shared_ptr<wz_p2p::session_stun> punch() {
    // Fetched on the I/O thread, so the read cannot interleave with the manager's own work there.
    return on_io(svc, [&] { return mgr->punch_session(); });
  }
};

}  // namespace punchtest
