// The three LAN searches against 1,000 devsim devices that all answer within 10 ms of each other:
// multicast discovery, the SDK's broadcast search and the WS-Discovery probe. Prints, side by side,
// devices found out of the total and when the last one was handed over.
//   discovery_bench [devices]
#include "JTNet.h"
#include "JTOnvif.h"
#include "MultiSearch.h"
#include "NetBed.h"
#include "sl_task.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> ips;
  size_t answers = 0;
  Clock::time_point start = Clock::now(), last{}, end{};
  bool done = false;

  void add(const std::string& ip) {
    std::lock_guard<std::mutex> lock(m);
    ips.insert(ip);
    ++answers;
    last = Clock::now();
  }
  void finish() {
    std::lock_guard<std::mutex> lock(m);
    end = Clock::now();
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
  static void onRecord(const SearchDevRsp* r, void* user) {
    auto* self = static_cast<Outcome*>(user);
    if (r)
      self->add(r->ip);
    else
      self->finish();
  }
  static void onJson(const char* json, void* user) {
    auto* self = static_cast<Outcome*>(user);
    if (!json) {
      self->finish();
      return;
    }
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    const std::string text(json);
    if (r->parse(text.data(), text.data() + text.size(), &v, &err)) self->add(v["wired ip"].asString());
  }
  double ms(Clock::time_point t) const { return std::chrono::duration<double, std::milli>(t - start).count(); }
};

void report(const char* name, const char* setting, Outcome& o, unsigned total) {
  std::lock_guard<std::mutex> lock(o.m);
  std::printf("  %-18s %5zu / %-5u %8.0f ms %8.0f ms   %s\n", name, o.ips.size(), total,
              o.answers ? o.ms(o.last) : 0.0, o.ms(o.end), setting);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned devices = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
  std::string why;
  if (!netbed::NetBed::available(&why)) {
    std::printf("discovery bench skipped: %s\n", why.c_str());
    return 0;
  }
  netbed::NetBed bed;
  if (!bed.ok()) {
    std::printf("discovery bench: no test bed: %s\n", bed.error().c_str());
    return 1;
  }
  auto devsim = bed.startDevsim({"--protocols", "search9333,multicast,wsdd", "--devices", std::to_string(devices),
                                 "--set", "search9333.jitter-ms=10", "--set", "wsdd.spread-ms=10"},
                                std::chrono::seconds(120));
  if (devsim.pid() <= 0) {
    std::printf("discovery bench: devsim did not start\n");
    return 1;
  }
  sl_task::release_idle_threads();
  auto in = bed.enterTool();

  std::printf("LAN searches: %u devices, every device answers within 10 ms of the others\n", devices);
  std::printf("  %-18s %-13s %11s %11s   %s\n", "search", "found/total", "last found", "search end", "settings");

  Outcome multi;
  MultiHandle h = jt_start_multi_search(R"({"delay":10,"timeout":1000})", &Outcome::onJson, &multi);
  if (h) {
    multi.wait();
    jt_stop_multi_search(h);
  }
  report("multicast", "delay 10 ms, timeout 1000 ms", multi, devices);

  Outcome sdk;
  JTNetSearchDevParam p{};
  p.callback = &Outcome::onRecord;
  p.user = &sdk;
  if (JTNetSearchDevEx(&p) == 1) sdk.wait();
  report("SDK broadcast", "receive time-out 250 ms (default)", sdk, devices);

  Outcome onvif;
  RURarizIetSearchTimeout(1, 1, 1);
  JTNetSearchDevParam q{};
  q.callback = &Outcome::onRecord;
  q.user = &onvif;
  void* s = RURarizIearchDevStart(&q);
  if (s) {
    onvif.wait();
    RURarizIearchDevStop(&s);
  }
  report("WS-Discovery", "time-out 1 s, listen 1 s", onvif, devices);
  std::printf("  (records are handed over when each search ends; \"last found\" is the last hand-over)\n");
  return 0;
}
