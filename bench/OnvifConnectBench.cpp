// 100 simulated ONVIF devices (in this process, on loopback) logged in at once through the
// facade: time until every one has reported "connected", and the threads the layer uses.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JTOnvif.h"
#include "onvif_device.h"

namespace {

// Takes the count from Linux's process status text: substr(8) drops the label and stoi skips the
// blanks after it, so "Threads:" followed by a tab and 12 gives 12. Returns -1 if there is no such
// line.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Guards both counters. They are global because on_status makes no use of its second argument and
// so has no per-device state.
std::mutex g_m;
std::condition_variable g_cv;
int g_connected = 0, g_failed = 0;

// Counts reports, not devices. Failure reports are only printed at the end; they do not shorten
// the wait in main.
void on_status(uint32_t code, void *) {
  std::lock_guard<std::mutex> l(g_m);
  if (code == 101) ++g_connected;
  if (code == 2) ++g_failed;
  g_cv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  JTOnvifInit();
  // The thread figures are differences between successive readings. With 5 here, 205 once the
  // devices run and 225 after login, the devices account for 200 and the layer for 20, or 0.2 per
  // device.
  const int base = threads_now();
  std::vector<std::unique_ptr<devsim::OnvifDevice>> devices;
  for (int i = 0; i < n; ++i) {
    devices.push_back(std::make_unique<devsim::OnvifDevice>(devsim::OnvifDeviceConfig{}));
    if (!devices.back()->start()) {
      std::fprintf(stderr, "device %d did not start\n", i);
      return 1;
    }
  }
  const int with_devices = threads_now();
  std::vector<void *> handles(static_cast<size_t>(n), nullptr);
  const std::string user = "admin", password = "admin123";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    JTNetConnectionParam p{};
    p.ip_or_id = "127.0.0.1";
    // All devices share the loopback address, so the port, read after start(), is what tells them
    // apart.
    p.port = devices[static_cast<size_t>(i)]->http_port();
    p.user = user.c_str();
    p.password = password.c_str();
    p.status_callback = &on_status;
    handles[static_cast<size_t>(i)] = JTOnvifConnectionStart(&p);
  }
  bool all = false;
  {
    std::unique_lock<std::mutex> l(g_m);
    // Returns the predicate's last value, so all is false if 120 seconds pass first. With n = 0 it
    // returns true at once.
    all = g_cv.wait_for(l, std::chrono::seconds(120), [n] { return g_connected >= n; });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int connected_threads = threads_now();
  const auto s0 = std::chrono::steady_clock::now();
  // The simulated devices are still running here, so each logout has a live peer; they are
  // destroyed only after the last thread reading.
  for (void *&h : handles) JTOnvifConnectionStop(&h);
  const double stop_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  std::printf("devices                     %d\n", n);
  std::printf("all logged in               %s\n", all ? "yes" : "no");
  std::printf("connected / failure reports %d / %d\n", g_connected, g_failed);
  std::printf("time to all connected       %.3f s\n", secs);
  std::printf("threads: facade at rest     %d\n", base);
  std::printf("threads: simulated devices  %d\n", with_devices - base);
  std::printf("threads: device layer       %d (%.1f per device)\n", connected_threads - with_devices,
              n ? static_cast<double>(connected_threads - with_devices) / n : 0.0);
  std::printf("threads after logout        %d\n", threads_now() - with_devices);
  std::printf("time to log all out         %.3f s\n", stop_secs);
  devices.clear();
  JTOnvifRelease();
  return 0;
}
