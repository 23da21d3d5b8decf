#pragma once
// The one router request a path manager (punching or relay) has in flight: the call with its
// time-out armed beside it, its answer posted back to the manager's loop, its cancel and its
// time-out. M names this its friend and has router_, did_, identity_, pending_call_,
// router_armed_, router_timer_, router_log_, kRouterTimeoutMs, self(), ctx(), is_running(),
// since_start(), handle_reply(head, body, seq), handle_log_fail(nullptr), on_router_timer(ec)
// and fail_request(text), which reports the manager failed.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "v1/common/call_param.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

template <class M>
struct router_request {
  static void send(M &m, call_param c, const char *msg) {
    std::weak_ptr<M> weak = m.self();
    c.owner = weak;
    c.cb = [weak](const sess_callback_info &info) {
      if (auto s = weak.lock())
        answered(*s, info);
    };
    m.pending_call_ = m.router_->call(std::move(c));
    if (m.pending_call_ == 0) {
      P2P_LOG(tag::net, err, "[{}] <start_iot>, msg:{}, buf_operate_id_is_0", m.identity_, msg);
      m.fail_request("<start_iot>, buf_operate_id_is_0");
      return;
    }
    m.router_armed_ = true;
    m.router_timer_.expires_after(std::chrono::milliseconds(M::kRouterTimeoutMs));
    auto s = m.self();
    m.router_timer_.async_wait([s](const boost::system::error_code &ec) { s->on_router_timer(ec); });
  }

  static void cancel(M &m, const char *msg) {
    P2P_LOG(tag::net, info, "[{}] <stop_iot>, msg:{}", m.identity_, msg);
    if (m.pending_call_ != 0) {
      (void)m.router_->cancel(m.did_, m.pending_call_);
      m.pending_call_ = 0;
    }
  }

  // On the router's thread: the answer is copied and handled on the manager's loop.
  static void answered(M &m, const sess_callback_info &info) {
    if (!m.is_running())
      return;
    auto s = m.self();
    if (info.head_len == 0 || info.head == nullptr) {
      const std::string err =
          fmt::format("<iot_sess_callback>, json_head_is_0, error_code:{}", info.error ? info.error : "");
      m.ctx().post([s, err] {
        if (s->is_running())
          s->fail_request(err);
      });
      return;
    }
    std::string head(info.head, info.head_len);
    std::string body = info.body ? std::string(info.body, info.body_len) : std::string();
    const uint32_t seq = info.seq;
    m.ctx().post([s, head = std::move(head), body = std::move(body), seq] {
      if (s->is_running())
        s->handle_reply(head, body, seq);
    });
  }

  static void timed_out(M &m, const boost::system::error_code &ec) {
    m.router_armed_ = false;
    if (!m.is_running() || ec == boost::asio::error::operation_aborted)
      return;
    if (ec) {
      m.fail_request(fmt::format("timer_iot_get_list_time_had_error, ec:{}", ec.message()));
      return;
    }
    Json::Value e;
    e["msg"] = "iot_timeout";
    e["time"] = m.since_start();
    m.router_log_.append(e);
    m.handle_log_fail(nullptr);
    m.fail_request(fmt::format("timer_get_list_time_timeout:{}", M::kRouterTimeoutMs));
  }
};

}  // namespace wz_p2p_v1
