/*
 * Sends discovery probes from the local IPv4 addresses and hands the caller the sorted answers
 * with repeated MACs dropped. start gives each probe thread a share of one collector and then lets
 * go of its own, so the results go out from the collector's destructor, on whichever thread
 * releases it last, followed by a null record that marks the end. While probes run, on_match adds
 * answers under the collector's mutex. stop shuts the gate and clears the deliver flag before it
 * wakes the probes, so a stopped search ends silently.
 */
#include "search.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "nvc_text.h"

namespace wz_onvifs {
namespace {

// user carries the address of the shared_ptr local to run, not an array of pointers, hence the
// cast back.
int on_match(nvc_probe_item_s *match, void **user) {
  if (!match || !user) return 0;
  auto *done = static_cast<std::shared_ptr<search_done> *>(static_cast<void *>(user));
  if (*done && (*done)->deliver) (*done)->add(*match);
  return 0;
}

}  // namespace

search_done::search_done(JTNetSearchDevCallback callback, void *user, int8_t third,
                         std::shared_ptr<hl::call_gate> gate)
    : callback_(callback), user_(user), third_(third), gate_(std::move(gate)) {}

void search_done::add(const nvc_probe_item_s &match) {
  std::lock_guard<std::mutex> lock(mutex_);
  matches_.push_back(match);
}

bool search_done::GreaterSort(const nvc_probe_item_s &a, const nvc_probe_item_s &b) {
  const size_t la = strnlen(a.mac, sizeof a.mac), lb = strnlen(b.mac, sizeof b.mac);
  // Length decides first, so answers with an empty MAC sort last.
  if (la != lb) return la > lb;
  for (size_t i = 0; i < la; ++i) {
    const signed char ca = static_cast<signed char>(a.mac[i]), cb = static_cast<signed char>(b.mac[i]);
    if (ca != cb) return ca > cb;
  }
  return false;
}

std::vector<nvc_probe_item_s> search_done::arrange(std::vector<nvc_probe_item_s> matches) {
  // Sorting brings equal MACs together, so comparing with the last kept entry is enough: B, A, B
  // becomes B, B, A and then B, A. The sort is not stable, so which of two equal answers survives
  // is unspecified.
  std::sort(matches.begin(), matches.end(), GreaterSort);
  std::vector<nvc_probe_item_s> out;
  for (const auto &m : matches) {
    // Devices that name no MAC cannot be told apart by it: each answer is kept.
    if (!out.empty() && m.mac[0] && strncmp(out.back().mac, m.mac, sizeof m.mac) == 0) continue;
    out.push_back(m);
  }
  return out;
}

void search_done::to_record(const nvc_probe_item_s &m, SearchDevRsp &rsp) {
  // No record field is wider than its source, so each copy stops inside the match's field.
  static_assert(sizeof rsp.ip <= sizeof m.ip && sizeof rsp.mac <= sizeof m.mac &&
                    sizeof rsp.deviceName <= sizeof m.hardware && sizeof rsp.manufacture <= sizeof m.manufacture &&
                    sizeof rsp.deviceType <= sizeof m.name,
                "record field wider than its source");
  memset(&rsp, 0, sizeof rsp);
  nvc::copy(rsp.ip, m.ip);
  nvc::copy(rsp.mac, m.mac);
  nvc::copy(rsp.deviceName, m.hardware);
  nvc::copy(rsp.manufacture, m.manufacture);
  nvc::copy(rsp.deviceType, m.name);
  rsp.channelCount = 1;
  rsp.webPort = m.port != 0 ? m.port : 80;
}

search_done::~search_done() {
  if (!deliver || !callback_) return;
  std::vector<nvc_probe_item_s> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list.swap(matches_);
  }
  try {
    for (const auto &m : arrange(std::move(list))) {
      SearchDevRsp rsp;
      to_record(m, rsp);
      // A refused call means the gate is shut: the remaining records and the end call are dropped
      // too.
      if (!gate_->call([&] { callback_(&rsp, user_); })) return;
    }
    gate_->call([&] { callback_(nullptr, user_); });
  } catch (...) {
    // The caller's callback must not throw; if it does, the search ends here.
  }
}

search::stop_signal::stop_signal() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

search::stop_signal::~stop_signal() {
  if (fd >= 0) close(fd);
}

void search::stop_signal::raise() const {
  if (fd < 0) return;
  // An eventfd takes eight-byte writes; a nonzero counter keeps it readable until someone reads
  // it.
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

search::search(int probe_timeout, int reserved, int listen_window)
    : probe_timeout_(probe_timeout), reserved_(reserved), listen_window_(listen_window) {}

search::~search() { stop(); }

std::vector<std::string> search::local_ipv4() {
  std::vector<std::string> out;
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (struct ifaddrs *i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // Fits the longest dotted address, 15 characters, plus the terminator.
    char text[16] = {0};
    if (inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text))
      out.emplace_back(text);
  }
  freeifaddrs(ifs);
  return out;
}

bool search::start(const JTNetSearchDevParam *param) {
  const std::vector<std::string> addrs = local_ipv4();
  auto done = std::make_shared<search_done>(param ? param->callback : nullptr, param ? param->user : nullptr,
                                            param ? param->oemType : 0, gate_);
  bool started_any = false;
  threads_.reserve(addrs.size());
  for (const auto &a : addrs) {
    try {
      threads_.emplace_back(&search::run, a, probe_timeout_, listen_window_, done, stop_);
      started_any = true;
    } catch (const std::system_error &) {
      // No thread for this address: the others still probe; a failure is reported below.
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Kept only as a weak reference: a strong one would hold back delivery for as long as the search
  // lives.
  done_ = done;
  done.reset();  // the last probe to finish (or this call) delivers
  // Without addresses this still succeeds, and the caller has already had the end call on this
  // thread.
  return started_any || addrs.empty();
}

void search::run(const std::string &local_ip, int probe_timeout, int listen_window, std::shared_ptr<search_done> done,
                 std::shared_ptr<const stop_signal> stop) {
  NVC_Discovery_s param;
  memset(&param, 0, sizeof param);
  nvc::copy(param.local_ip, local_ip);
  // Only the low eight bits are kept, so 300 would become 44.
  param.timeout = static_cast<uint8_t>(probe_timeout & 0xff);
  param.listen_time = static_cast<uint8_t>(listen_window & 0xff);
  param.callback = on_match;
  nvc_probe_until(&param, reinterpret_cast<void **>(&done), "test", stop->fd);
  done.reset();
}

void search::stop() {
  // The probes wake at once, hand over nothing more and end: the joins below wait for no
  // receive time-out.
  gate_->close();
  // The flag is read once, as the collector's destructor begins; the gate closed above stops a
  // delivery already past that check.
  if (auto done = done_.lock()) done->deliver = false;
  stop_->raise();
  // Joining from inside a callback could wait on the very thread running it. Detached probes stay
  // valid because run is static and shares ownership of the collector and stop signal.
  const bool wait = !hl::call_gate::in_call();
  for (auto &t : threads_) {
    if (!t.joinable()) continue;
    if (wait && t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
}

}  // namespace wz_onvifs
