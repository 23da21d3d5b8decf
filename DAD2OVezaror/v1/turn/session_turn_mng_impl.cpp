#include "v1/turn/session_turn_mng_impl.h"

#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/path/router_request.h"
#include "v1/common/session_iot_mng.h"
#include "v1/stun/stun_msg.h"

namespace wz_p2p_v1 {


session_turn_mng_impl::session_turn_mng_impl(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                                             uint32_t unique_id, std::string protocol,
                                             std::shared_ptr<router_calls> router)
    : session_turn_mng(ctx, did, std::move(owner), unique_id, std::move(protocol)),
      router_(std::move(router)),
      router_timer_(ctx.ctx),
      pair_timer_(ctx.ctx) {}

std::shared_ptr<session_turn_mng_impl> session_turn_mng_impl::self() {
  return std::static_pointer_cast<session_turn_mng_impl>(shared_from_this());
}

uint32_t session_turn_mng_impl::since_start() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_time_).count());
}

void session_turn_mng_impl::start_in_loop() {
  start_time_ = clock::now();
  start_iot("start_in_loop");
}

void session_turn_mng_impl::start_iot(const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <start_iot>, msg:{}", identity_, msg);
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.did = did_;
  router_request<session_turn_mng_impl>::send(*this, std::move(c), msg);
}

void session_turn_mng_impl::stop_iot(const char *msg) { router_request<session_turn_mng_impl>::cancel(*this, msg); }

void session_turn_mng_impl::iot_sess_callback(const sess_callback_info &info) {
  router_request<session_turn_mng_impl>::answered(*this, info);
}

void session_turn_mng_impl::fail_request(const std::string &msg) { (void)notify(msg, 2, 0, 0, 0, 0); }

void session_turn_mng_impl::handle_reply(const std::string &head, const std::string &body, uint32_t seq) {
  std::string err;
  const auto h = json::parse(head);
  std::optional<Json::Value> b;
  if (!h) {
    err = "<iot_sess_callback>, parse_json_head_error";
  } else if (json::get_string(*h, "ret") != "ok") {
    err = fmt::format("<iot_sess_callback>, get_iot_list_cb_ret_error:{}", json::get_string(*h, "ret"));
  } else if (seq != pending_call_ || body.empty()) {
    err = fmt::format("<iot_sess_callback>, seq_is_not_equal:{}-{}, json_body_len:{}", seq, pending_call_, body.size());
  } else if (!(b = json::parse(body))) {
    err = "<iot_sess_callback>, parse_json_body_error";
  } else if (!cfg_->init_iot_config(identity_, *b)) {
    err = "<iot_sess_callback>, <init_turn_info> failed";
  }
  if (!err.empty()) {
    (void)notify(err, 2, 0, 0, 0, 0);
    return;
  }
  Json::Value e;
  e["msg"] = "recv_iot_list";
  e["time"] = since_start();
  router_log_.append(e);
  start_p2p("<iot_sess_callback>, sucess");
}

void session_turn_mng_impl::start_p2p(const char *msg) {
  if (relay_started_) {
    P2P_LOG(tag::net, warn, "[{}] call <start_p2p> again, msg:{}", identity_, msg);
    return;
  }
  relay_started_ = true;
  P2P_LOG(tag::net, info, "[{}] <start_p2p>, msg:{}", identity_, msg);
  std::weak_ptr<client_base> me = shared_from_this();
  sessions_.assign(cfg_->server_list.size(), nullptr);
  for (size_t i = 0; i < cfg_->server_list.size(); ++i) {
    const auto &srv = cfg_->server_list[i];
    auto t = std::make_shared<session_turn>(ctx(), did_, me, protocol_, start_time_);
    t->set_host(srv.ip, srv.port);
    t->log_ip = stun_msg::mask_host(srv.ip, srv.port);
    (void)t->set_p2p_util(cfg_);
    sessions_[i] = t;
    t->start("start_pair", srv.time);
  }
  if (router_armed_) {
    router_armed_ = false;
    router_timer_.cancel();
  }
  const uint32_t last = cfg_->server_list.empty() ? 0 : cfg_->server_list.back().time;
  pair_armed_ = true;
  pair_timer_.expires_after(std::chrono::milliseconds(uint64_t{last} + cfg_->create_time));
  auto s = self();
  pair_timer_.async_wait([s](const boost::system::error_code &ec) { s->on_pair_timer(ec); });
}

void session_turn_mng_impl::on_router_timer(const boost::system::error_code &ec) {
  router_request<session_turn_mng_impl>::timed_out(*this, ec);
}

void session_turn_mng_impl::on_pair_timer(const boost::system::error_code &ec) {
  pair_armed_ = false;
  if (!is_running() || ec == boost::asio::error::operation_aborted)
    return;
  if (ec) {
    (void)notify(fmt::format("timer_create_time_had_error, ec:{}", ec.message()), 2, 0, 0, 0, 0);
    return;
  }
  Json::Value e;
  e["msg"] = "pair_timeout";
  e["time"] = since_start();
  router_log_.append(e);
  if (!cfg_->server_list.empty()) {
    std::string list;
    for (const auto &s : cfg_->server_list) list += fmt::format("{}:{} ", s.ip, s.port);
    Json::Value l;
    l["server_list"] = list;
    router_log_.append(l);
  }
  handle_log_fail(nullptr);
  (void)notify(fmt::format("timer_create_time_timeout:{}", cfg_->create_time), 2, 0, 0, 0, 0);
}

int session_turn_mng_impl::notify_turn_status(const notify_turn_status_param &p) {
  if (!is_running())
    return -23;
  if (p.status == 1) {
    if (winner_ != nullptr)
      return -17;
    handle_log_success();
    const std::string msg =
        fmt::format("other_one:{} =is_win=, {}", static_cast<const void *>(p.session), "turn_server");
    std::shared_ptr<session_turn> found;
    for (auto &slot : sessions_) {
      if (!slot)
        continue;
      if (slot.get() == p.session)
        found = std::move(slot);
      else
        slot->stop_post(msg.c_str(), true);
      slot.reset();
    }
    if (!found)
      return -38;
    winner_ = found.get();
    winner_owner_ = std::move(found);
    const int r = notify(msg, 1, p.net, p.conn_id, p.dev_protocols, p.protocol);
    if (r != 0) {
      winner_ = nullptr;
      winner_owner_.reset();
    }
    return r;
  }
  if (winner_ == nullptr)
    handle_log_fail(p.session);
  for (auto &slot : sessions_)
    if (slot.get() == p.session)
      slot.reset();
  if (winner_ == p.session) {
    winner_ = nullptr;
    winner_owner_.reset();
  }
  if (winner_ != nullptr)
    return 0;
  for (const auto &slot : sessions_)
    if (slot)
      return 0;
  handle_log_fail(nullptr);
  (void)notify("all_turns_failed", p.status, p.net, p.conn_id, 0, 0);
  return 0;
}

int session_turn_mng_impl::notify(const std::string &msg, uint32_t status, uint64_t net, uint32_t conn_id,
                                  uint16_t dev, uint16_t proto) {
  P2P_LOG(tag::net, info, "[{}] <notify_status>, status:{}, msg:{}", identity_,
          notify_status_name(static_cast<int>(status)), msg);
  if (!is_running())
    return -1;
  if (status == 1 && pair_armed_) {
    pair_armed_ = false;
    pair_timer_.cancel();
  }
  if (status == 2)
    stop(msg.c_str(), {}, 0, true);
  notify_status_info info;
  info.is_turn = true;
  info.conn_id = conn_id;
  info.status = static_cast<int>(status);
  info.net = net;
  info.did = did_;
  info.msg = msg;
  info.support_protocol = dev;
  info.find_protocol = proto;
  return report(std::move(info));
}

void session_turn_mng_impl::collect(session_turn *s) {
  auto &log = s->pairing_log();
  if (log.empty())
    return;
  collected_.emplace(s, log);
  log.clear();
}

void session_turn_mng_impl::handle_log_fail(session_turn *s) {
  if (!is_running() || log_reported_)
    return;
  if (s != nullptr) {
    logs_collected_ = true;
    collect(s);
    return;
  }
  if (!logs_collected_) {
    logs_collected_ = true;
    for (auto &slot : sessions_)
      if (slot)
        collect(slot.get());
  }
  build_log(false);
}

void session_turn_mng_impl::handle_log_success() {
  if (!is_running() || log_reported_)
    return;
  logs_collected_ = true;
  for (auto &slot : sessions_)
    if (slot)
      collect(slot.get());
  build_log(true);
}

void session_turn_mng_impl::build_log(bool ok) {
  Json::Value log;
  log["uuid"] = cfg_->uuid;
  log["result"] = ok ? "ok" : "fail";
  log["status"]["uuid"] = cfg_->uuid;
  log["status"]["iot"] = router_log_;
  Json::Value turn(Json::arrayValue);
  for (const auto &[s, entries] : collected_)
    for (const auto &[key, e] : entries) turn.append(e.json);
  log["status"]["turn"] = turn;
  last_log_ = log;
  if (cfg_->report_log) {
    call_param c;
    c.act = "req";
    c.msg = "/iot/p2p/relay/log";
    c.body = Json::writeString(Json::StreamWriterBuilder(), log);
    c.did = did_;
    (void)router_->call(std::move(c));
  }
  log_reported_ = true;
  P2P_LOG(tag::net, info, "[{}] <{}>, uuid:{}", identity_, ok ? "handle_log_success" : "handle_log_fail",
          mask_token(cfg_->uuid));
}

void session_turn_mng_impl::start_business(const std::string &msg, const task_info &task) {
  P2P_LOG(tag::net, info, "[{}] <start_business>, msg:{}", identity_, msg);
  auto s = self();
  ctx().post([s, task] {
    if (!s->is_running())
      return;
    if (s->winner_owner_)
      s->winner_owner_->start_business(task);
    else
      (void)s->notify("<start_business>, but_turn_is_null", 2, 0, 0, 0, 0);
  });
}

void session_turn_mng_impl::send_frame(buffer_queue frames) {
  auto s = self();
  auto q = std::make_shared<buffer_queue>(std::move(frames));
  ctx().post([s, q] {
    if (s->is_running() && s->winner_owner_)
      (void)s->winner_owner_->send_frame(std::move(*q));
  });
}

void session_turn_mng_impl::send_end(uint32_t conv, const std::string &uuid) {
  auto s = self();
  ctx().post([s, conv, uuid] {
    if (s->is_running() && s->winner_owner_)
      s->winner_owner_->send_end(conv, uuid);
  });
}

std::string session_turn_mng_impl::get_win(uint16_t &local, uint16_t &remote) {
  if (!winner_owner_)
    return {};
  local = remote = 0;  // the TCP client does not expose its socket's ports
  return winner_owner_->identity();
}

void session_turn_mng_impl::stop_in_loop() {
  if (router_armed_) {
    router_armed_ = false;
    router_timer_.cancel();
  }
  if (pair_armed_) {
    pair_armed_ = false;
    pair_timer_.cancel();
  }
  stop_iot("stop_in_loop");
  stop_p2p("stop_in_loop");
}

void session_turn_mng_impl::stop_p2p(const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <stop_p2p>, msg:{}", identity_, msg);
  if (winner_owner_)
    winner_owner_->stop_post(msg, true);
  for (auto &slot : sessions_)
    if (slot)
      slot->stop_post(msg, true);
  sessions_.clear();
  winner_ = nullptr;
  winner_owner_.reset();
}

}  // namespace wz_p2p_v1
