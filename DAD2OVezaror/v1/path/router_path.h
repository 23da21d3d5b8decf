#pragma once
// What the two v1 path managers (punching and relay) share over the IoT router: the one router
// request in flight (the call with its time-out armed beside it, its answer posted back to the
// manager's loop, its cancel and its time-out), the checks every reply's head passes, the wait
// for a session to pair, the router log with its timed events, the log report, and the opening
// steps of a status report.
//
// Base: session_stun_mng or session_turn_mng. M derives from this, names it a friend and has
// handle_reply(head, body, seq), handle_log_fail(nullptr) and fail_request(text), which reports
// the manager failed.

#include <json/json.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shared/log.h"
#include "v1/common/call_param.h"
#include "v1/common/iot_info.h"
#include "v1/common/notify_status_info.h"
#include "v1/common/json_read.h"
#include "v1/path/router_calls.h"

namespace wz_p2p_v1 {

template <class M, class Base>
class router_path : public Base {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr uint32_t kRouterTimeoutMs = 15000;

  // Router reply (on the router manager's thread): copied and handled on the manager's loop.
  void iot_sess_callback(const sess_callback_info &info) {
    if (!this->is_running())
      return;
    auto s = self();
    if (info.head_len == 0 || info.head == nullptr) {
      const std::string err =
          fmt::format("<iot_sess_callback>, json_head_is_0, error_code:{}", info.error ? info.error : "");
      this->ctx().post([s, err] {
        if (s->is_running())
          s->fail_request(err);
      });
      return;
    }
    std::string head(info.head, info.head_len);
    std::string body = info.body ? std::string(info.body, info.body_len) : std::string();
    const uint32_t seq = info.seq;
    this->ctx().post([s, head = std::move(head), body = std::move(body), seq] {
      if (s->is_running())
        s->handle_reply(head, body, seq);
    });
  }

 protected:
  int handle_net_status(uint32_t) override { return 0; }
  // The report to the device session; tests see it here.
  virtual int report(notify_status_info info) { return this->notify_status(std::move(info)); }

  template <class... A>
  router_path(std::shared_ptr<router_calls> router, io_context &ctx, A &&...base_args)
      : Base(ctx, std::forward<A>(base_args)...),
        router_(std::move(router)),
        router_timer_(ctx.ctx),
        pair_timer_(ctx.ctx) {}

  std::shared_ptr<M> self() { return std::static_pointer_cast<M>(this->shared_from_this()); }

  uint32_t since_start() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_time_).count());
  }

  // Sends the request with its time-out armed; a call that could not be queued fails the manager.
  void send_request(call_param c, const char *msg) {
    std::weak_ptr<M> weak = self();
    c.owner = weak;
    c.cb = [weak](const sess_callback_info &info) {
      if (auto s = weak.lock())
        s->iot_sess_callback(info);
    };
    pending_call_ = router_->call(std::move(c));
    if (pending_call_ == 0) {
      P2P_LOG(tag::net, err, "[{}] <start_iot>, msg:{}, buf_operate_id_is_0", this->identity_, msg);
      derived().fail_request("<start_iot>, buf_operate_id_is_0");
      return;
    }
    router_armed_ = true;
    router_timer_.expires_after(std::chrono::milliseconds(kRouterTimeoutMs));
    auto s = self();
    router_timer_.async_wait([s](const boost::system::error_code &ec) { s->on_router_timer(ec); });
  }

  void stop_iot(const char *msg) {
    P2P_LOG(tag::net, info, "[{}] <stop_iot>, msg:{}", this->identity_, msg);
    if (pending_call_ != 0) {
      (void)router_->cancel(this->did_, pending_call_);
      pending_call_ = 0;
    }
  }

  // The checks of a reply before its body is read: the error text, or empty with *b the body.
  std::string check_reply(const std::string &head, const std::string &body, uint32_t seq,
                          std::optional<Json::Value> &b) const {
    const auto h = json::parse(head);
    if (!h)
      return "<iot_sess_callback>, parse_json_head_error";
    if (json::get_string(*h, "ret") != "ok")
      return fmt::format("<iot_sess_callback>, get_iot_list_cb_ret_error:{}", json::get_string(*h, "ret"));
    if (seq != pending_call_ || body.empty())
      return fmt::format("<iot_sess_callback>, seq_is_not_equal:{}-{}, json_body_len:{}", seq, pending_call_,
                         body.size());
    if (!(b = json::parse(body)))
      return "<iot_sess_callback>, parse_json_body_error";
    return {};
  }

  // An event of the router log, timed from the start.
  void log_event(const char *msg) {
    Json::Value e;
    e["msg"] = msg;
    e["time"] = since_start();
    router_log_.append(e);
  }

  // The paths start once: false (and a warning) when called again.
  bool begin_p2p(const char *msg) {
    if (p2p_started_) {
      P2P_LOG(tag::net, warn, "[{}] call <start_p2p> again, msg:{}", this->identity_, msg);
      return false;
    }
    p2p_started_ = true;
    P2P_LOG(tag::net, info, "[{}] <start_p2p>, msg:{}", this->identity_, msg);
    return true;
  }

  // The router's part is over once the paths start: its time-out goes, the pair wait begins.
  void wait_for_pair(std::chrono::milliseconds after) {
    disarm(router_armed_, router_timer_);
    pair_armed_ = true;
    pair_timer_.expires_after(after);
    auto s = self();
    pair_timer_.async_wait([s](const boost::system::error_code &ec) { s->on_pair_timer(ec); });
  }

  // The opening of every status report: logged; false when the manager no longer runs. A
  // success ends the pair wait, a failure stops the manager.
  bool begin_report(const std::string &msg, uint32_t status) {
    P2P_LOG(tag::net, info, "[{}] <notify_status>, status:{}, msg:{}", this->identity_,
            notify_status_name(static_cast<int>(status)), msg);
    if (!this->is_running())
      return false;
    if (status == 1)
      disarm(pair_armed_, pair_timer_);
    else if (status == 2)
      this->stop(msg.c_str(), {}, 0, true);
    return true;
  }

  // A report's fields that every path fills alike.
  notify_status_info status_info(const std::string &msg, uint32_t status) const {
    notify_status_info info;
    info.status = static_cast<int>(status);
    info.did = this->did_;
    info.msg = msg;
    return info;
  }

  // The head of the log report: its uuid, its result and the router log.
  Json::Value log_head(const std::string &uuid, bool ok) const {
    Json::Value log;
    log["uuid"] = uuid;
    log["result"] = ok ? "ok" : "fail";
    log["status"]["uuid"] = uuid;
    log["status"]["iot"] = router_log_;
    return log;
  }

  // Sends a report to the router (no answer awaited).
  void send_report(const char *path, const Json::Value &body) {
    call_param c;
    c.act = "req";
    c.msg = path;
    c.body = Json::writeString(Json::StreamWriterBuilder(), body);
    c.did = this->did_;
    (void)router_->call(std::move(c));
  }

  // The manager stops: both waits go and the router call is cancelled.
  void stop_router() {
    disarm(router_armed_, router_timer_);
    disarm(pair_armed_, pair_timer_);
    stop_iot("stop_in_loop");
  }

  static void disarm(bool &armed, boost::asio::steady_timer &t) {
    if (!armed)
      return;
    armed = false;
    t.cancel();
  }

  std::shared_ptr<router_calls> router_;
  uint32_t pending_call_ = 0;
  boost::asio::steady_timer router_timer_;
  boost::asio::steady_timer pair_timer_;
  bool router_armed_ = false;
  bool pair_armed_ = false;
  bool p2p_started_ = false;
  clock::time_point start_time_ = clock::now();
  Json::Value router_log_{Json::arrayValue};
  Json::Value last_log_;
  bool log_reported_ = false;
  bool logs_collected_ = false;

 private:
  M &derived() { return static_cast<M &>(*this); }

  // A wait ended: true when it timed out on a running manager; a failed wait fails the manager.
  bool timed_out(bool &armed, const boost::system::error_code &ec, const char *failed) {
    armed = false;
    if (!this->is_running() || ec == boost::asio::error::operation_aborted)
      return false;
    if (!ec)
      return true;
    derived().fail_request(fmt::format("{}, ec:{}", failed, ec.message()));
    return false;
  }

  void on_router_timer(const boost::system::error_code &ec) {
    if (!timed_out(router_armed_, ec, "timer_iot_get_list_time_had_error"))
      return;
    log_event("iot_timeout");
    derived().handle_log_fail(nullptr);
    derived().fail_request(fmt::format("timer_get_list_time_timeout:{}", kRouterTimeoutMs));
  }

  void on_pair_timer(const boost::system::error_code &ec) {
    if (!timed_out(pair_armed_, ec, "timer_create_time_had_error"))
      return;
    log_event("pair_timeout");
    const auto &cfg = *derived().config();
    if (!cfg.server_list.empty()) {
      std::string list;
      for (const auto &s : cfg.server_list) list += fmt::format("{}:{} ", s.ip, s.port);
      Json::Value l;
      l["server_list"] = list;
      router_log_.append(l);
    }
    derived().handle_log_fail(nullptr);
    derived().fail_request(fmt::format("timer_create_time_timeout:{}", cfg.create_time));
  }
};

}  // namespace wz_p2p_v1
