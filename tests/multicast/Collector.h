// Collects the callback texts of one multicast run and waits for its final null call.
#pragma once

#include "MultiSearch.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  int nullCalls = 0;
  std::chrono::steady_clock::time_point endedAt{};  // when the null call came

  static void cb(const char* json, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lk(c->m);
    if (json)
      c->texts.emplace_back(json);
    else if (++c->nullCalls == 1)
      c->endedAt = std::chrono::steady_clock::now();
    c->cv.notify_all();
  }
  bool waitEnd(std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, t, [&] { return nullCalls > 0; });
  }
  std::vector<Json::Value> json() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<Json::Value> out;
    for (const auto& t : texts) {
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      std::string err;
      r->parse(t.data(), t.data() + t.size(), &v, &err);
      out.push_back(v);
    }
    return out;
  }
};

// One whole multicast search: the answers, or nothing when it did not start, end or stop.
inline std::optional<std::vector<Json::Value>> searchOnce(const char* request, std::chrono::milliseconds limit) {
  Collector c;
  MultiHandle h = jt_start_multi_search(request, Collector::cb, &c);
  if (!h) return std::nullopt;
  const bool ended = c.waitEnd(limit);
  if (jt_stop_multi_search(h) != 0 || !ended) return std::nullopt;
  return c.json();
}
