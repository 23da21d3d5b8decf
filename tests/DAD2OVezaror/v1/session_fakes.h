/*
 * Lets a test drive a session_p2p without a network. session_bed installs makers that give the
 * session scripted managers, keeps those managers in order of creation, and runs the loop on its
 * own thread. The fakes note what they were asked as short strings, and report sends a status back
 * into the session through notify_status. A typical test sets turn_report or stun_report, calls
 * make, acts through on_loop, calls drain and then compares the strings.
 */
#pragma once
// Scripted stand-ins for what a v1 session talks to: the router link, the two path managers and
// the application connections, plus a session running on a loop of the test's own.

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "v0/concurrent_stops.h"
#include "v1/common/path_mng.h"
#include "v1/common/router_link.h"
#include "v1/common/session_p2p.h"

namespace p2p_test {

using namespace wz_p2p_v1;

// Only the call list is locked. Set subscribe_result, list and current before the session can ask
// for them.
struct scripted_link : router_link {
  int subscribe_result = 0;
  std::string list, current;
  int subscribe(const std::string &did, uint32_t, std::weak_ptr<session_p2p>) override {
    note("subscribe " + did);
    return subscribe_result;
  }
  int unsubscribe(const std::string &did, uint32_t) override {
    note("unsubscribe " + did);
    return 0;
  }
  void add_complex_stun(uint32_t, std::shared_ptr<session_p2p>) override { note("add_complex_stun"); }
  // What the session asked so far (it asks on its loop).
  std::vector<std::string> calls() {
    // Returns a copy, so the test can compare it while the session goes on adding entries.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void note(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  void regions(const std::string &, std::string &l, std::string &c) override {
    l = list;
    c = current;
  }
};

// A manager that records what the session asks of it; on start it may report a status at once.
template <typename Base>
struct scripted_mng_base : Base {
  using Base::Base;
  // Unlike the list in scripted_link this one has no lock, so read it on the loop, for example
  // through session_bed::on_loop.
  std::vector<std::string> calls;
  std::optional<int> report_on_start;
  void start_in_loop() override {
    calls.push_back("start");
    // The status goes out from inside start_in_loop, so the session gets it before its start call
    // has returned. Without a value the manager stays silent until report is called.
    if (report_on_start) {
      notify_status_info i;
      i.is_turn = std::is_same<Base, session_turn_mng>::value;
      i.status = *report_on_start;
      (void)this->notify_status(i);
    }
  }
  void stop_in_loop() override { calls.push_back("stop"); }
  int handle_net_status(uint32_t) override { return 0; }
  // A report from the path, as the real one makes it on the loop.
  int report(int status, uint32_t conn_id = 0, uint32_t ptcp = 0, uint32_t black_time = 1000, bool easy = false,
             std::string uuid = {}) {
    notify_status_info i;
    // Taken from the base type, so one template reports as a relay path for session_turn_mng and
    // as a STUN path otherwise.
    i.is_turn = std::is_same<Base, session_turn_mng>::value;
    i.status = status;
    i.conn_id = conn_id;
    i.ptcp = ptcp;
    i.black_time = black_time;
    i.is_easy_stun = easy;
    i.uuid = std::move(uuid);
    i.support_protocol = 1 | 4;
    i.find_protocol = 1;
    return this->notify_status(i);
  }
};

struct scripted_turn : scripted_mng_base<session_turn_mng> {
  using scripted_mng_base::scripted_mng_base;
  std::string uuid = "relay-uuid";
  std::string get_uuid() override { return uuid; }
  void send_end(uint32_t conv, const std::string &u) override {
    calls.push_back("send_end " + std::to_string(conv) + " " + u);
  }
  void start_business(const std::string &, const task_info &t) override {
    calls.push_back("business " + std::to_string(t.conn_id));
  }
  void send_frame(buffer_queue) override {}
};

struct scripted_stun : scripted_mng_base<session_stun_mng> {
  using scripted_mng_base::scripted_mng_base;
  // Set to false to make the session meet a STUN path that takes no further stream.
  bool room = true;
  bool can_add_stream() override { return room; }
  void add_stream_count(uint32_t id, const char *) override { calls.push_back("add_stream " + std::to_string(id)); }
  void del_stream_count(uint32_t id, const char *) override { calls.push_back("del_stream " + std::to_string(id)); }
  void stop_channel(const std::string &, uint32_t id) override { calls.push_back("stop_channel " + std::to_string(id)); }
  void stop_cache_msg(uint32_t id) override { calls.push_back("stop_cache " + std::to_string(id)); }
  void start_business(const std::string &, const task_info &t, const char *uuid) override {
    // A null uuid is left out of the entry: connection 7 gives "business 7", and with uuid "abc"
    // it gives "business 7 abc".
    calls.push_back("business " + std::to_string(t.conn_id) + (uuid ? std::string(" ") + uuid : std::string()));
  }
  void send_frame(buffer_queue, uint32_t) override {}
};

// Records how the session binds, switches and unbinds the connection. Data sent to it is
// discarded, and it has no cached message to hand over.
struct scripted_conn : app_connection {
  std::vector<std::string> calls;
  uint16_t port = 40001;
  void send_in_loop(buffer) override {}
  buffer_queue steal_first_cached_msg(std::string &) override { return {}; }
  void bind_p2p(std::shared_ptr<session_turn_mng>, int t) override {
    calls.push_back(std::string("bind turn ") + p2p_bind_type_name(t));
  }
  void bind_p2p(std::shared_ptr<session_stun_mng>, int t) override {
    calls.push_back(std::string("bind stun ") + p2p_bind_type_name(t));
  }
  void turn_switch_to_stun() override { calls.push_back("turn_switch_to_stun"); }
  void unbind_p2p() override { calls.push_back("unbind"); }
  uint16_t remote_port() const override { return port; }
};

// The session's loop, the scripted makers and the link.
class session_bed {
 public:
  std::shared_ptr<scripted_link> link = std::make_shared<scripted_link>();
  std::vector<std::shared_ptr<scripted_turn>> turns;
  std::vector<std::shared_ptr<scripted_stun>> stuns;
  std::optional<int> turn_report, stun_report;  // what new managers report on start

  // The guard is in place before the thread starts, so run() does not return while the loop has
  // nothing to do.
  session_bed() : work_(boost::asio::make_work_guard(ctx_.ctx)), thread_([this] { ctx_.ctx.run(); }) {
    // The link, the tick period and the makers are set through static functions and set back by
    // the destructor, so keep only one bed alive at a time.
    router_link::install(link);
    // An hour keeps the periodic tick from firing in the middle of a test.
    session_p2p::set_tick_period(std::chrono::hours(1));
    path_factory::install(
        [this](io_context &c, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id,
               const std::string &protocol) {
          auto m = std::make_shared<scripted_turn>(c, did, owner, id, protocol);
          // The value is copied when the manager is made, so changing turn_report afterwards
          // affects only managers made later.
          m->report_on_start = turn_report;
          turns.push_back(m);
          return m;
        },
        [this](io_context &c, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id,
               const std::string &protocol, uint32_t index, bool easy) {
          auto m = std::make_shared<scripted_stun>(c, did, owner, id, protocol, index, easy);
          m->report_on_start = stun_report;
          stuns.push_back(m);
          return m;
        });
  }
  ~session_bed() {
    // The session is stopped and the bed's references to it and its managers are dropped while the
    // loop still runs; only then is the loop stopped and its thread joined.
    if (session)
      (void)session->stop_outside();
    session.reset();
    turns.clear();
    stuns.clear();
    work_.reset();
    ctx_.ctx.stop();
    thread_.join();
    // The installed makers capture this, so they have to be gone before the bed is.
    path_factory::install(nullptr, nullptr);
    router_link::install(nullptr);
    session_p2p::set_tick_period(std::chrono::milliseconds(1000));
  }

  std::shared_ptr<session_p2p> make(const std::string &did, const JT_P2P_CREATE_PARAM *param = nullptr) {
    // The bed keeps only the newest session, and the destructor stops only that one. A test that
    // makes a second must stop the first itself.
    session = std::make_shared<session_p2p>(ctx_, did, param);
    return session;
  }
  // Runs f on the loop and waits.
  template <typename F>
  auto on_loop(F f) -> decltype(f()) {
    return v0test::run_on(ctx_.ctx, std::move(f));
  }
  // Lets the steps already posted run.
  void drain() {
    // Each round ends after the steps queued before it. Three rounds therefore also cover a step
    // that posts a second, which posts a third; longer chains and pending timers are not waited
    // for.
    for (int i = 0; i < 3; ++i) on_loop([] { return 0; });
  }
  io_context &ctx() { return ctx_; }

  std::shared_ptr<session_p2p> session;

 private:
  io_context ctx_;
  // Declared after ctx_ and before thread_, because members are built in this order: the guard
  // needs the context, and the thread needs both.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace p2p_test
