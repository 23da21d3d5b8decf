// ONVIF discovery search: one WS-Discovery probe thread per local IPv4 address, one collector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JTNet.h"
#include "hl/call_gate.h"
#include "nvc_api.h"

namespace wz_onvifs {

// Collects the matches of every probe thread; delivers them when the last holder lets go, each
// call through the search's gate.
class search_done {
 public:
  search_done(JTNetSearchDevCallback callback, void *user, int8_t third, std::shared_ptr<hl::call_gate> gate);
  ~search_done();
  search_done(const search_done &) = delete;
  search_done &operator=(const search_done &) = delete;

  void add(const nvc_probe_item_s &match);
  // The ordering of delivery: longer MAC text first, then the greater text first.
  static bool GreaterSort(const nvc_probe_item_s &a, const nvc_probe_item_s &b);
  // Sorted, repeated MACs collapsed (answers without a MAC are kept, each on its own).
  static std::vector<nvc_probe_item_s> arrange(std::vector<nvc_probe_item_s> matches);
  static void to_record(const nvc_probe_item_s &match, SearchDevRsp &rsp);

  std::atomic<bool> deliver{true};

 private:
  JTNetSearchDevCallback callback_;
  void *user_;
  int8_t third_;
  const std::shared_ptr<hl::call_gate> gate_;
  std::mutex mutex_;
  std::vector<nvc_probe_item_s> matches_;
};

class search {
 public:
  search(int probe_timeout, int reserved, int listen_window);
  ~search();
  search(const search &) = delete;
  search &operator=(const search &) = delete;

  // False when addresses were found but no probe thread could be started.
  bool start(const JTNetSearchDevParam *param);
  // Ends the probes without waiting out their receive time-outs: no result or end call begins once
  // it has returned, and one under way on another thread has ended. From inside a callback (of
  // this search or of anything else of the layer) it waits for neither: the probes end on their
  // own, holding what they use.
  void stop();
  // At once, from any thread, waiting for nothing: no result or end call begins once it has
  // returned (one under way may still be finishing); stop still ends the probes.
  void halt() { gate_->close(); }
  // Waits for a result or end call under way on another thread (none from inside a callback).
  void wait_out_calls() { gate_->wait_out(); }

  // Local IPv4 addresses in the system's order (loopback and interfaces that are down included).
  static std::vector<std::string> local_ipv4();

 private:
  int probe_timeout_;
  int reserved_;
  int listen_window_;
  // Readable once stopped: wakes every probe. Held by the probes, so that one left to end on its
  // own never waits on a descriptor closed under it.
  struct stop_signal {
    int fd;
    stop_signal();
    ~stop_signal();
    void raise() const;
  };
  static void run(const std::string &local_ip, int probe_timeout, int listen_window, std::shared_ptr<search_done> done,
                  std::shared_ptr<const stop_signal> stop);

  std::vector<std::thread> threads_;
  std::weak_ptr<search_done> done_;
  const std::shared_ptr<hl::call_gate> gate_ = std::make_shared<hl::call_gate>();
  const std::shared_ptr<const stop_signal> stop_ = std::make_shared<const stop_signal>();
};

}  // namespace wz_onvifs
