// Helpers of the ONVIF operation tests: a handle on an in-process simulated device, a device that
// never answers, and the failure roads every operation must report.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nvc_api.h"
#include "onvif_device.h"
#include "soapH.h"

namespace onvif_test {

struct Handle {
  NVC_Dev_s *dev = nullptr;
  Handle() = default;
  explicit Handle(NVC_Dev_s *d) : dev(d) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { nvc_dev_close(dev); }
  NVC_Dev_s *operator->() const { return dev; }
};

// Opens a handle on the device and fetches its media profiles (media2 too when it has them).
inline std::unique_ptr<Handle> open_on(const devsim::OnvifDevice &d, bool profiles = true) {
  WZNet_Onvif_t in{};
  snprintf(in.ip, sizeof in.ip, "127.0.0.1");
  in.http_port = static_cast<uint16_t>(d.http_port());
  snprintf(in.user, sizeof in.user, "%s", d.config().user.c_str());
  snprintf(in.password, sizeof in.password, "%s", d.config().password.c_str());
  in.timeout = 3;
  WZNet_RetVal_t ret{};
  auto h = std::make_unique<Handle>(nvc_dev_open(&in, &ret));
  if (h->dev && profiles) {
    EXPECT_EQ(NVC_Get_profiles(h->dev), 0);
    if (d.config().media2) {
      EXPECT_EQ(NVC_Get_Service(h->dev), 0);
      EXPECT_EQ(NVC_Get_Profiles2(h->dev), 0);
    }
  }
  return h;
}

// A listener on a loopback port the system picks, with the accept queue given; its port goes to
// `port` (0 when it cannot listen).
inline int loopback_listener(int backlog, int &port) {
  port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, backlog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  return fd;
}

// Accepts connections on loopback and never answers: a device that times out.
class SilentServer {
 public:
  SilentServer() { fd_ = loopback_listener(16, port_); }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback address whose connects are never answered: a listener that never accepts, its
// one-slot queue filled by a first client, so the kernel drops every further SYN (as from a
// device that is switched off or behind a firewall that drops).
class SynDroppingServer {
 public:
  SynDroppingServer() {
    int port = 0;
    listen_fd_ = loopback_listener(0, port);
    if (port == 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_fd_ < 0 || connect(filler_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return;
    port_ = port;
  }
  ~SynDroppingServer() {
    if (filler_fd_ >= 0) close(filler_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  SynDroppingServer(const SynDroppingServer &) = delete;
  SynDroppingServer &operator=(const SynDroppingServer &) = delete;
  int port() const { return port_; }

  // Connects to it still waiting for an answer (SYN sent), as the kernel lists them.
  int waiting_connects() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    int n = 0;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      n += state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, hex) == 0;
    }
    return n;
  }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One operation of the failure table: `op` is the operation name devsim answers with a fault
// (the last request the member sends), `call` runs the member on a handle.
struct OpCase {
  const char *name;
  const char *op;
  std::function<int(NVC_Dev_s *)> call;
  std::function<void(NVC_Dev_s *)> prepare = nullptr;  // run first on the working device
};

// Every failure road of every operation: a SOAP fault, a refused password, a device nobody listens
// at and one that never answers. Each gives a code: the fault's, 401, or the transport error.
// The time-outs run side by side so that they overlap.
inline void expect_failure_codes(const devsim::OnvifDeviceConfig &cfg, const std::vector<OpCase> &cases) {
  struct Road {
    std::unique_ptr<devsim::OnvifDevice> d;
    std::unique_ptr<Handle> h;
  };
  auto road = [&](const OpCase &c) {
    Road r;
    r.d = std::make_unique<devsim::OnvifDevice>(cfg);
    EXPECT_TRUE(r.d->start());
    r.h = open_on(*r.d);
    EXPECT_NE(r.h->dev, nullptr);
    if (r.h->dev && c.prepare) c.prepare(r.h->dev);
    return r;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Road r = road(c);
      if (!r.h->dev) continue;
      r.d->set_fault(c.op);
      EXPECT_EQ(c.call(r.h->dev), SOAP_SVR_FAULT) << "a receiver fault";
    }
    {
      Road r = road(c);
      if (!r.h->dev) continue;
      snprintf(r.h->dev->password, sizeof r.h->dev->password, "wrong");
      EXPECT_EQ(c.call(r.h->dev), 401) << "refused password";
    }
    {
      Road r = road(c);
      if (!r.h->dev) continue;
      r.h->dev->http_port = static_cast<uint16_t>(closed_port());
      r.d->clear_requests();
      int code = c.call(r.h->dev);
      EXPECT_NE(code, 0) << "unreachable";
      EXPECT_NE(code, 401) << "unreachable";
      EXPECT_TRUE(r.d->requests().empty());
    }
  }
  SilentServer silent;
  std::vector<Road> roads;
  for (const auto &c : cases) {
    roads.push_back(road(c));
    if (roads.back().h->dev) {
      roads.back().h->dev->http_port = static_cast<uint16_t>(silent.port());
      roads.back().h->dev->timeout = 1;
    }
  }
  std::vector<int> codes(cases.size(), 0);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i)
    if (roads[i].h->dev) runs.emplace_back([&, i] { codes[i] = cases[i].call(roads[i].h->dev); });
  for (auto &t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(codes[i], 0) << cases[i].name << ": time-out";
    EXPECT_NE(codes[i], 401) << cases[i].name << ": time-out";
  }
}

}  // namespace onvif_test
