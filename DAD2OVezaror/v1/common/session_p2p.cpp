#include "v1/common/session_p2p.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "v1/common/json_read.h"
#include "v1/common/log.h"

namespace wz_p2p_v1 {

namespace {
std::mutex g_query_mutex;
session_p2p::online_query g_online_query;
}  // namespace

void session_p2p::set_online_query(online_query q) {
  std::lock_guard<std::mutex> lock(g_query_mutex);
  g_online_query = std::move(q);
}

session_p2p::session_p2p(io_context &ctx, const std::string &did, const JT_P2P_CREATE_PARAM *param)
    : client_base(ctx, did, "session_p2p", {}, 0, true), p2p_util_timer_(ctx.ctx) {
  p2p_status_.size = sizeof(JT_P2P_STATUS);
  p2p_status_.proxy = 255;
  if (param) {
    user_value_ = param->user_value;
    callback_ = param->callback;
    user_data_ = param->user_data;
  }
}

session_p2p::~session_p2p() = default;

int session_p2p::blocking(
    std::function<void(std::shared_ptr<session_p2p>, std::shared_ptr<std::promise<int>>)> f) {
  auto p = std::make_shared<std::promise<int>>();
  auto fut = p->get_future();
  ctx_.post([self = self(), p, f = std::move(f)] { f(self, p); });
  return fut.get();
}

int session_p2p::start_outside() {
  if (did_.size() < 4)
    return jt_p2p_wrong_id;
  return blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (s->stopped_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    if (s->running_) {
      p->set_value(jt_p2p_success);
      return;
    }
    s->running_ = true;
    p->set_value(jt_p2p_success);
    s->p2p_util_timer_.expires_after(std::chrono::seconds(1));
    s->p2p_util_timer_.async_wait([s](const boost::system::error_code &ec) { s->handle_timer(ec); });
  });
}

int session_p2p::stop_outside() {
  return blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    s->stopped_ = true;
    s->is_stopping_ = true;
    if (!s->running_) {
      p->set_value(jt_p2p_success);
      return;
    }
    s->running_ = false;
    p->set_value(jt_p2p_success);
    s->p2p_util_timer_.cancel();
    s->stop_connect_inloop();
    s->stop_port_mapping_inloop();
  });
}

void session_p2p::handle_timer(const boost::system::error_code &ec) {
  if (ec || !running_)
    return;
  ++timer_count_;
  p2p_util_timer_.expires_after(std::chrono::seconds(1));
  p2p_util_timer_.async_wait([s = self()](const boost::system::error_code &e) { s->handle_timer(e); });
}

int session_p2p::start_connect(const char *) {
  if (!running_)
    return jt_p2p_app_stopped;
  return blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    online_query q;
    {
      std::lock_guard<std::mutex> lock(g_query_mutex);
      q = g_online_query;
    }
    if (!q) {
      P2P_LOG(tag::none, err, "[{}] <start_connect>, iot_router_manager_absent", s->identity_);
      p->set_value(jt_p2p_iot_router_empty);
      return;
    }
    if (s->promise_conn_)
      s->promise_conn_->set_value(jt_p2p_app_stopped);  // a caller waiting already is answered once
    s->promise_conn_ = p;
    if (int rc = q(s->did_, s); rc != 0)
      s->handle_id_online_status(rc);
  });
}

void session_p2p::handle_id_online_status(int code) {
  if (!ctx_.running_in_this_thread()) {
    ctx_.post([s = self(), code] { s->handle_id_online_status(code); });
    return;
  }
  if (!promise_conn_)
    return;
  P2P_LOG(tag::none, info, "[{}] <handle_id_online_status>, set_promise_conn:{}", identity_, code);
  promise_conn_->set_value(code);
  promise_conn_.reset();
}

void session_p2p::handle_id_online_status(int code, uint32_t count, uint32_t channel) {
  if (!ctx_.running_in_this_thread()) {
    ctx_.post([s = self(), code, count, channel] { s->handle_id_online_status(code, count, channel); });
    return;
  }
  if (code != jt_p2p_id_offline || count <= 1) {
    handle_id_online_status(code);
    return;
  }
  offline_ids_.insert(channel);
  if (offline_ids_.size() >= count)
    handle_id_online_status(jt_p2p_id_offline);
}

int session_p2p::notify_complex_stun() {
  if (!running_ || is_stopping_)
    return jt_p2p_app_stopped;
  complex_stun_notified_ = true;
  return jt_p2p_success;
}

void session_p2p::stop_connect_inloop() {
  if (promise_conn_) {
    P2P_LOG(tag::none, info, "[{}] <stop_connect_inloop>, set_promise_conn:{}", identity_,
            static_cast<int>(jt_p2p_app_stopped));
    promise_conn_->set_value(jt_p2p_app_stopped);
    promise_conn_.reset();
  }
}

void session_p2p::stop_port_mapping_inloop() {
  if (promise_port_map_) {
    P2P_LOG(tag::none, info, "[{}] <stop_port_mapping_inloop>, set_promise_port_map:{}", identity_,
            static_cast<int>(jt_p2p_app_stopped));
    promise_port_map_->set_value(jt_p2p_app_stopped);
    promise_port_map_.reset();
  }
}

int session_p2p::stop_connect(const char *) {
  if (!running_)
    return jt_p2p_success;
  is_stopping_ = true;
  ctx_.post([s = self()] { s->stop_connect_inloop(); });
  return jt_p2p_success;
}

int session_p2p::stop_port_mapping(const char *) {
  if (!running_)
    return jt_p2p_success;
  is_stopping_ = true;
  ctx_.post([s = self()] { s->stop_port_mapping_inloop(); });
  return jt_p2p_success;
}

int session_p2p::start_port_mapping(const char *text) {
  if (text == nullptr)
    return jt_p2p_param_err;
  auto root = json::parse(text);
  if (!root)
    return jt_p2p_parse_json_err;
  if (!running_)
    return jt_p2p_app_stopped;
  const std::string protocol = json::get_string(*root, "protocol");
  const int port = json::get_int(*root, "local_port");
  return blocking([protocol, port](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    s->protocol_ = protocol;
    s->local_port_ = port;
    // The loopback listener and the path managers are not part of this build: the mapping fails
    // as a listener that could not start.
    P2P_LOG(tag::none, err, "[{}] <start_port_mapping>, local_server_unavailable, protocol:{}, port:{}",
            s->identity_, protocol, port);
    p->set_value(jt_p2p_local_server_start_failed);
  });
}

int session_p2p::agent_status(JT_P2P_STATUS *status) {
  if (!running_ || status == nullptr)
    return jt_p2p_app_stopped;
  return blocking([status](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    const int32_t size = status->size;
    // Never more than the caller's record, never more than the whole record.
    const size_t n = size <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(size), sizeof(JT_P2P_STATUS));
    std::memcpy(status, &s->p2p_status_, n);
    std::memcpy(status, &size, std::min(n, sizeof size));  // the caller's size stays
    p->set_value(jt_p2p_success);
  });
}

}  // namespace wz_p2p_v1
