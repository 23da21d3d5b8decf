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

int on_match(nvc_probe_item_s *match, void **user) {
  if (!match || !user) return 0;
  auto *done = static_cast<std::shared_ptr<search_done> *>(static_cast<void *>(user));
  if (*done && (*done)->deliver) (*done)->add(*match);
  return 0;
}

}  // namespace

search_done::search_done(JTNetSearchDevCallback callback, void *user, int8_t third)
    : callback_(callback), user_(user), third_(third) {}

void search_done::add(const nvc_probe_item_s &match) {
  std::lock_guard<std::mutex> lock(mutex_);
  matches_.push_back(match);
}

bool search_done::GreaterSort(const nvc_probe_item_s &a, const nvc_probe_item_s &b) {
  const size_t la = strnlen(a.mac, sizeof a.mac), lb = strnlen(b.mac, sizeof b.mac);
  if (la != lb) return la > lb;
  for (size_t i = 0; i < la; ++i) {
    const signed char ca = static_cast<signed char>(a.mac[i]), cb = static_cast<signed char>(b.mac[i]);
    if (ca != cb) return ca > cb;
  }
  return false;
}

std::vector<nvc_probe_item_s> search_done::arrange(std::vector<nvc_probe_item_s> matches) {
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
      callback_(&rsp, user_);
    }
    callback_(nullptr, user_);
  } catch (...) {
    // The caller's callback must not throw; if it does, the search ends here.
  }
}

search::search(int probe_timeout, int reserved, int listen_window)
    : probe_timeout_(probe_timeout),
      reserved_(reserved),
      listen_window_(listen_window),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

search::~search() {
  stop();
  if (stop_fd_ >= 0) close(stop_fd_);
}

std::vector<std::string> search::local_ipv4() {
  std::vector<std::string> out;
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (struct ifaddrs *i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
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
                                            param ? param->oemType : 0);
  bool started_any = false;
  threads_.reserve(addrs.size());
  for (const auto &a : addrs) {
    try {
      threads_.emplace_back(&search::run, this, a, done);
      started_any = true;
    } catch (const std::system_error &) {
      // No thread for this address: the others still probe; a failure is reported below.
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  done_ = done;
  done.reset();  // the last probe to finish (or this call) delivers
  return started_any || addrs.empty();
}

void search::run(const std::string &local_ip, std::shared_ptr<search_done> done) {
  NVC_Discovery_s param;
  memset(&param, 0, sizeof param);
  nvc::copy(param.local_ip, local_ip);
  param.timeout = static_cast<uint8_t>(probe_timeout_ & 0xff);
  param.listen_time = static_cast<uint8_t>(listen_window_ & 0xff);
  param.callback = on_match;
  nvc_probe_until(&param, reinterpret_cast<void **>(&done), "test", stop_fd_);
  done.reset();
}

void search::stop() {
  // The probes wake at once, hand over nothing more and end: the joins below wait for no
  // receive time-out.
  if (auto done = done_.lock()) done->deliver = false;
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(stop_fd_, &one, sizeof one);
    (void)n;
  }
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace wz_onvifs
