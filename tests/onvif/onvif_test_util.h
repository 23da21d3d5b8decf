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
#include <memory>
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

// Accepts connections on loopback and never answers: a device that times out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
  }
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

// Every failure road of one operation: a SOAP fault, a refused password, a device that never
// answers and one nobody listens at. Each gives a code: the fault's, 401, or the transport error.
inline void expect_failure_codes(devsim::OnvifDeviceConfig cfg, const OpCase &c) {
  SCOPED_TRACE(c.name);
  {
    devsim::OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    auto h = open_on(d);
    ASSERT_NE(h->dev, nullptr);
    if (c.prepare) c.prepare(h->dev);
    d.set_fault(c.op);
    EXPECT_EQ(c.call(h->dev), SOAP_SVR_FAULT) << "a receiver fault";
  }
  {
    devsim::OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    auto h = open_on(d);
    ASSERT_NE(h->dev, nullptr);
    if (c.prepare) c.prepare(h->dev);
    snprintf(h->dev->password, sizeof h->dev->password, "wrong");
    EXPECT_EQ(c.call(h->dev), 401) << "refused password";
  }
  for (int road = 0; road < 2; ++road) {
    devsim::OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    auto h = open_on(d);
    ASSERT_NE(h->dev, nullptr);
    if (c.prepare) c.prepare(h->dev);
    SilentServer silent;
    h->dev->http_port = static_cast<uint16_t>(road == 0 ? silent.port() : closed_port());
    h->dev->timeout = 1;
    d.clear_requests();
    int r = c.call(h->dev);
    EXPECT_NE(r, 0) << (road == 0 ? "time-out" : "unreachable");
    EXPECT_NE(r, 401);
    EXPECT_TRUE(d.requests().empty());
  }
}

// The failure roads of every operation, the operations side by side (the time-outs overlap).
inline void expect_failure_codes(const devsim::OnvifDeviceConfig &cfg, const std::vector<OpCase> &cases) {
  std::vector<std::thread> runs;
  for (const auto &c : cases) runs.emplace_back([&cfg, &c] { expect_failure_codes(cfg, c); });
  for (auto &t : runs) t.join();
}

}  // namespace onvif_test
