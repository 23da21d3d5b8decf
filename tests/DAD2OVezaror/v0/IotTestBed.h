// The v0 IoT side against the simulated route server and IoT server over TLS on loopback: the
// test CA, certificates for "localhost", a shortened tick, and scripted requesters that record
// what the IoT side hands them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IotSimV0.h"
#include "LocatorSim.h"
#include "http_peers.h"
#include "idle_session.h"
#include "v0/common/io_service.h"
#include "v0/iot/client_manager_iot.h"
#include "v0/net/ssl_context_manager.h"
#include "v0/session/p2p_session_base.h"

namespace iottest {

using namespace std::chrono_literals;

// Polls p on the calling thread every 10 ms until it holds or limit has passed. The last call
// after the deadline counts a condition that came true during the final sleep, and means p runs at
// least once even with a zero limit.
template <class P>
bool eventually(P p, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// A device session that records its connect notifications.
class recording_session : public v0test::idle_session {
 public:
  void connect_notify(jt_p2p_error_code code, unsigned by, wz_p2p::map_info&&) override {
    std::lock_guard<std::mutex> l(m);
    notes.emplace_back(code, by);
  }
  // Returns a copy made under the lock, so a test can inspect it while further notifications are
  // being appended.
  std::vector<std::pair<int, unsigned>> seen() {
    std::lock_guard<std::mutex> l(m);
    return notes;
  }
  std::mutex m;
  std::vector<std::pair<int, unsigned>> notes;
};

class recording_turn : public wz_p2p::turn_requester {
 public:
  explicit recording_turn(uint32_t index) : index_(index) {}
  uint32_t request_index() const override { return index_; }
  void handle_iot_response(iot_turn::TurnInfo&& info) override {
    std::lock_guard<std::mutex> l(m);
    infos.push_back(std::move(info));
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return infos.size();
  }
  std::mutex m;
  std::vector<iot_turn::TurnInfo> infos;
  uint32_t index_;
};

// Both overloads append to order under the same lock, so it keeps the sequence across the two
// reply types, which reps and cands alone can't show: a CandRep followed by a PunchRep gives
// {"cand", "rep"}.
class recording_stun : public wz_p2p::iot_stun_requester {
 public:
  explicit recording_stun(uint32_t index) : index_(index) {}
  uint32_t iot_index() const override { return index_; }
  void handle_iot_response(iot_punch::PunchRep&& rep) override {
    std::lock_guard<std::mutex> l(m);
    order.push_back("rep");
    reps.push_back(std::move(rep));
  }
  void handle_iot_response(iot_punch::CandRep&& rep) override {
    std::lock_guard<std::mutex> l(m);
    order.push_back("cand");
    cands.push_back(std::move(rep));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(m);
    return order;
  }
  std::mutex m;
  std::vector<std::string> order;
  std::vector<iot_punch::PunchRep> reps;
  std::vector<iot_punch::CandRep> cands;
  uint32_t index_;
};

// The simulators on a thread of their own, the v0 I/O thread, and a started IoT manager.
class IotBed : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTick{50};

  // The CA file is set on a process-wide instance before any manager exists; TearDown resets it so
  // that the setting does not carry over into later tests.
  void SetUp() override {
    ASSERT_TRUE(httptest::certs().ok);
    wz_p2p::ssl_context_manager::instance().set_ca_file(httptest::certs().ca_cert);
    ASSERT_TRUE(service_.start());
  }
  // The manager is stopped and released while its I/O service still runs, and the service stops
  // before the simulators it talks to.
  void TearDown() override {
    if (manager_) manager_->stop(0);
    manager_.reset();
    service_.stop();
    // The thread exists only if start_sims got to its end. Stopping the loop makes run() return
    // even with connections still pending, so the join does not wait for them.
    if (sim_thread_.joinable()) {
      work_.reset();
      sim_io_.stop();
      sim_thread_.join();
    }
    wz_p2p::ssl_context_manager::instance().set_ca_file({});
  }

  // Starts the IoT server and the route server (serving routes in turn; "$IOT" stands for the
  // IoT server's address "localhost").
  void start_sims(p2psim::IotV0Options o, std::vector<std::string> routes, bool wrong_name = false,
                  bool route_wrong_name = false) {
    // A failed ASSERT here leaves only this helper, so the caller has to check for fatal failures
    // before going on. The loop thread starts last, once both simulators are set up.
    const auto& c = httptest::certs();
    o.cert = wrong_name ? c.wrong_name_cert : c.named_cert;
    o.key = wrong_name ? c.wrong_name_key : c.named_key;
    iot_ = std::make_unique<p2psim::IotSimV0>(sim_io_, std::move(o));
    ASSERT_TRUE(iot_->start());
    p2psim::LocatorOptions l;
    l.port = 0;
    l.cert = route_wrong_name ? c.wrong_name_cert : c.named_cert;
    l.key = route_wrong_name ? c.wrong_name_key : c.named_key;
    l.v0_routes = std::move(routes);
    route_ = std::make_unique<p2psim::LocatorSim>(sim_io_, l);
    ASSERT_TRUE(route_->start());
    sim_thread_ = std::thread([this] { sim_io_.run(); });
  }

  // Needs start_sims first, because the ports come from the running simulators; the route server's
  // port 0 leaves the choice to the system.
  void start_manager() {
    manager_ = std::make_shared<wz_p2p::client_manager_iot>(service_);
    wz_p2p::iot_config cfg;
    cfg.route_host_pattern = "localhost";
    cfg.route_port = route_->port();
    cfg.iot_port = iot_->port();
    cfg.tick = kTick;
    manager_->set_config(cfg);
    manager_->start();
  }

  // Runs f on the v0 I/O thread and returns its result.
  int on_loop(std::function<int()> f) {
    // Shared by all calls in the process, across tests. The __LINE__ passed below is this helper's
    // line, not the test's.
    static std::atomic<uint32_t> calls{0};
    return wz_p2p::sync_call(service_, std::make_shared<int>(0), calls, "test", __LINE__, std::move(f));
  }

  // Copies the frames that match both to and type, in the order the simulator lists them.
  std::vector<p2psim::IotV0Frame> frames_of(const std::string& to, uint32_t type) {
    std::vector<p2psim::IotV0Frame> out;
    for (auto& f : iot_->frames())
      if (f.to == to && f.type == type) out.push_back(f);
    return out;
  }

  // Members are destroyed in reverse order, so the simulators go before sim_io_, which they were
  // built on, and the manager goes before service_.
  wz_p2p::io_service service_;
  boost::asio::io_context sim_io_;
  // Keeps run() from returning while the simulators have nothing pending; optional so that
  // TearDown can drop it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(sim_io_)};
  std::thread sim_thread_;
  std::unique_ptr<p2psim::IotSimV0> iot_;
  std::unique_ptr<p2psim::LocatorSim> route_;
  std::shared_ptr<wz_p2p::client_manager_iot> manager_;
};

}  // namespace iottest
