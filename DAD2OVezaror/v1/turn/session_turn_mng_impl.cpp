/*
 * Runs a race between relay servers and passes later business calls to the session that wins.
 * handle_reply fills cfg_, start_p2p creates the sessions, and each comes back through
 * notify_turn_status with success or its stop. The winner moves out of sessions_ into
 * winner_owner_, and winner_ mirrors that pointer. Pairing logs are copied into collected_ before
 * their sessions go away and are reported once. start_business, send_frame and send_end post to
 * the loop and look up the winner there.
 */
#include "v1/turn/session_turn_mng_impl.h"

#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/session_iot_mng.h"
#include "v1/stun/stun_msg.h"

namespace wz_p2p_v1 {


session_turn_mng_impl::session_turn_mng_impl(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                                             uint32_t unique_id, std::string protocol,
                                             std::shared_ptr<router_calls> router)
    : router_path(std::move(router), ctx, did, std::move(owner), unique_id, std::move(protocol)) {}

void session_turn_mng_impl::start_in_loop() {
  start_time_ = clock::now();
  const char *msg = "start_in_loop";
  P2P_LOG(tag::net, info, "[{}] <start_iot>, msg:{}", identity_, msg);
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.did = did_;
  send_request(std::move(c), msg);
}

void session_turn_mng_impl::fail_request(const std::string &msg) { (void)notify(msg, 2, 0, 0, 0, 0); }

void session_turn_mng_impl::handle_reply(const std::string &head, const std::string &body, uint32_t seq) {
  std::optional<Json::Value> b;
  std::string err = check_reply(head, body, seq, b);
  if (err.empty() && !cfg_->init_iot_config(identity_, *b))
    err = "<iot_sess_callback>, <init_turn_info> failed";
  if (!err.empty()) {
    (void)notify(err, 2, 0, 0, 0, 0);
    return;
  }
  log_event("recv_iot_list");
  start_p2p("<iot_sess_callback>, sucess");
}

void session_turn_mng_impl::start_p2p(const char *msg) {
  if (!begin_p2p(msg))
    return;
  std::weak_ptr<client_base> me = shared_from_this();
  sessions_.assign(cfg_->server_list.size(), nullptr);
  for (size_t i = 0; i < cfg_->server_list.size(); ++i) {
    const auto &srv = cfg_->server_list[i];
    auto t = std::make_shared<session_turn>(ctx(), did_, me, protocol_, start_time_);
    // The host has to be set before set_p2p_util, which files the pairing entry under it.
    t->set_host(srv.ip, srv.port);
    t->log_ip = stun_msg::mask_host(srv.ip, srv.port);
    (void)t->set_p2p_util(cfg_);
    sessions_[i] = t;
    t->start("start_pair", srv.time);
  }
  const uint32_t last = cfg_->server_list.empty() ? 0 : cfg_->server_list.back().time;
  // The wait covers the last listed server's start delay plus one pairing time: 2000 and 5000 ms
  // give 7000. The 64-bit sum cannot wrap, and an empty list leaves only create_time.
  wait_for_pair(std::chrono::milliseconds(uint64_t{last} + cfg_->create_time));
}

int session_turn_mng_impl::notify_turn_status(const notify_turn_status_param &p) {
  if (!is_running())
    return -23;
  if (p.status == 1) {
    // Only one session can hold the win; a later success gets -17, which start_private returns so
    // that session does not become ready.
    if (winner_ != nullptr)
      return -17;
    // Logs have to be gathered before the loop below empties sessions_.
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
  // A stop stays silent while a winner lives or another slot is still trying. With three servers,
  // the first two failures return 0 and the third reports all_turns_failed. Losing the winner
  // leads to the same report, as the slots are already empty by then.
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
  // A report refused by begin_report gives -1, which makes notify_turn_status drop a new winner
  // again.
  if (!begin_report(msg, status))
    return -1;
  notify_status_info info = status_info(msg, status);
  info.is_turn = true;
  info.conn_id = conn_id;
  info.net = net;
  info.support_protocol = dev;
  info.find_protocol = proto;
  return report(std::move(info));
}

void session_turn_mng_impl::collect(session_turn *s) {
  auto &log = s->pairing_log();
  if (log.empty())
    return;
  // The session's address serves only as a key here. Clearing the source makes a second collection
  // do nothing.
  collected_.emplace(s, log);
  log.clear();
}

void session_turn_mng_impl::handle_log_fail(session_turn *s) {
  if (!is_running() || log_reported_)
    return;
  // A named session only adds its log; a null one builds the report, first gathering from the live
  // slots when nothing has been collected.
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
  Json::Value log = log_head(cfg_->uuid, ok);
  Json::Value turn(Json::arrayValue);
  for (const auto &[s, entries] : collected_)
    for (const auto &[key, e] : entries) turn.append(e.json);
  log["status"]["turn"] = turn;
  // The log stays readable through relay_log even when the settings turn the upload off.
  last_log_ = log;
  if (cfg_->report_log)
    send_report("/iot/p2p/relay/log", log);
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
    // The winner may have gone between the call and this handler; the device session then gets
    // status 2.
    if (s->winner_owner_)
      s->winner_owner_->start_business(task);
    else
      (void)s->notify("<start_business>, but_turn_is_null", 2, 0, 0, 0, 0);
  });
}

void session_turn_mng_impl::send_frame(buffer_queue frames) {
  auto s = self();
  // The shared pointer lets the posted handler be copied without copying the frames, and gives it
  // a queue it can move from.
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
  stop_router();
  stop_p2p("stop_in_loop");
}

void session_turn_mng_impl::stop_p2p(const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <stop_p2p>, msg:{}", identity_, msg);
  // The winner no longer has a slot in sessions_, so it is stopped separately.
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
