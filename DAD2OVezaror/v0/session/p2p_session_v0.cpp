#include "v0/session/p2p_session_v0.h"

#include <json/json.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

namespace {

std::atomic<uint32_t> g_p2p_session_v0_calls{0};

bool parse(const char* json, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  return r->parse(json, json + std::strlen(json), out, &errs) && out->isObject();
}

std::string text_of(const Json::Value& v, const char* key) {
  const Json::Value& x = v[key];
  return x.isString() ? x.asString() : std::string();
}

int int_of(const Json::Value& v, const char* key) {
  const Json::Value& x = v[key];
  return x.isInt() ? x.asInt() : 0;
}

// The caller's text, kept by the step posted to the I/O thread: a caller whose sync_call gave up
// may free its own before the step runs.
std::optional<std::string> held_text(const char* json) {
  return json ? std::optional<std::string>(json) : std::nullopt;
}
const char* held_ptr(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

uint32_t p2p_session_v0::protocol_bit(const std::string& name) {
  static const std::pair<const char*, uint32_t> bits[] = {{"auto", 1},       {"http", 2},        {"http_only", 4},
                                                           {"https", 8},      {"https_only", 16}, {"telnet", 32},
                                                           {"media", 64},     {"ssh", 128}};
  for (const auto& [n, b] : bits)
    if (name == n) return b;
  return 0;
}

p2p_session_v0::p2p_session_v0(io_service& service, paths p)
    : io_service_(service),
      iot_manager_(std::move(p.iot)),
      multicast_manager_(std::move(p.lan)),
      make_turn_(std::move(p.make_turn)),
      make_stun_(std::move(p.make_stun)),
      turn_iot_(std::move(p.turn_iot)) {
  P2P_LOG0(tag::v0, info, "[this:{}] <p2p_session> create", static_cast<const void*>(this));
}

p2p_session_v0::~p2p_session_v0() {
  P2P_LOG0(tag::v0, info, "[this:{}] <p2p_session> destroy", static_cast<const void*>(this));
}

std::string p2p_session_v0::prefix() const { return log_prefix(this, id_, type_); }
std::shared_ptr<p2p_session_v0> p2p_session_v0::self() {
  return std::static_pointer_cast<p2p_session_v0>(shared_from_this());
}

int p2p_session_v0::init(const char*) {
  return sync_call(io_service_, self(), g_p2p_session_v0_calls, "init", __LINE__, [] { return 0; });
}

int p2p_session_v0::uninit(const char*) {
  auto s = self();
  post_call(io_service_, s, g_p2p_session_v0_calls, "uninit", __LINE__, [s] {
    s->stop_port_mapping_private();
    s->stop_connect_private();
  });
  return 0;
}

// ---- connect -----------------------------------------------------------------------------------

int p2p_session_v0::start_connect(const char* json) {
  auto s = self();
  auto w = std::make_shared<wz_p2p_v1::waiter>();
  const int r = sync_call(io_service_, s, g_p2p_session_v0_calls, "start_connect", __LINE__,
                          [s, w, text = held_text(json)] {
                            {
                              std::lock_guard<std::mutex> l(s->mutex_);
                              s->conn_result_ = jt_p2p_unknown;
                            }
                            const int r = s->start_connect_private(held_ptr(text));
                            // Filed here, in order with the stops: a stop queued before this call
                            // does not end it, one queued after it does.
                            if (r == 0) s->conn_waiters_.add(w);
                            return r;
                          });
  if (r != 0) return r;
  return await(w, conn_waiters_, "conn_var");
}

int p2p_session_v0::await(const std::shared_ptr<wz_p2p_v1::waiter>& w, wz_p2p_v1::waiter_list& list,
                          const char* name) {
  io_service_.end_waiters().add(w);  // nothing answers once the I/O thread has ended
  std::string pre;
  {
    std::lock_guard<std::mutex> l(mutex_);
    pre = prefix();
  }
  P2P_LOG0(tag::v0, info, "{} {} begin wait", pre, name);
  const int r = w->wait();
  P2P_LOG0(tag::v0, info, "{} {} end wait", pre, name);
  io_service_.end_waiters().remove(w);
  list.remove(w);
  return r;
}

int p2p_session_v0::start_connect_private(const char* json) {
  if (ended_) return jt_p2p_app_stopped;
  if (!json) return jt_p2p_param_err;
  Json::Value v;
  if (!parse(json, &v)) return jt_p2p_parse_json_err;
  {
    std::lock_guard<std::mutex> l(mutex_);  // waiting threads read it for their log lines
    id_ = text_of(v, "id");
  }
  int t = int_of(v, "timeout");
  if (t >= 1 && t < 2000) t = 2000;
  if (id_.empty() || !iot_manager_ || !multicast_manager_) return jt_p2p_param_err;
  multicast_manager_->search_one_id(self(), id_, t);
  const int r = iot_manager_->get_id_online(self(), id_, t);
  // Armed only for a start that goes on: a refused one has no attempt for it to end. Its answers
  // come as posted notifications, so none can arrive before the timer is set.
  if (r == 0 && t > 0) arm_connect_timer(t);
  return r;
}

void p2p_session_v0::arm_connect_timer(int timeout_ms) {
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Threads already waiting were promised no longer than their own time-out: a call that joins
  // them may bring the end of the attempt forward, never push it back.
  if (connect_timer_ && !conn_waiters_.empty() && connect_timer_->expiry() <= due) return;
  end_connect_timer();  // a replaced wait would hold the session and its I/O thread until it expired
  connect_timer_ = std::make_shared<boost::asio::steady_timer>(io_service_.context(), due);
  auto s = self();
  std::weak_ptr<boost::asio::steady_timer> armed = connect_timer_;
  connect_timer_->async_wait([s, armed](const boost::system::error_code& ec) {
    if (ec || !s->connect_timer_ || s->connect_timer_ != armed.lock()) return;
    s->connect_timer_.reset();
    map_info none;
    s->connect_notify_private(jt_p2p_timeout, CALL_BY_TIMEOUT, none);
  });
}

void p2p_session_v0::end_connect_timer() {
  if (!connect_timer_) return;
  connect_timer_->cancel();
  connect_timer_.reset();
}

void p2p_session_v0::connect_notify(jt_p2p_error_code code, unsigned by, map_info&& info) {
  auto s = self();
  auto held = std::make_shared<map_info>(std::move(info));
  post_call(io_service_, s, g_p2p_session_v0_calls, "connect_notify", __LINE__, [s, code, by, held] {
    if (!s->still_asks(by)) {
      P2P_LOG0(tag::v0, info, "{} {} answer dropped, the session no longer asks it", s->prefix(), call_by_name(by));
      return;
    }
    s->connect_notify_private(code, by, *held);
  });
}

// The session leaves a manager for good (stop_connect, or another path won): whatever that
// manager still had queued belongs to a search that has ended.
bool p2p_session_v0::still_asks(unsigned by) const {
  if (by == CALL_BY_IOT) return iot_manager_ != nullptr;
  if (by == CALL_BY_LAN) return multicast_manager_ != nullptr;
  return true;
}

void p2p_session_v0::leave_iot() {
  if (iot_manager_) iot_manager_->remove_session_base(seq_, id_);
  iot_manager_.reset();
}

void p2p_session_v0::leave_lan() {
  if (multicast_manager_) multicast_manager_->remove_session_base(seq_, id_);
  multicast_manager_.reset();
}

void p2p_session_v0::connect_notify_private(int code, unsigned by, map_info& info) {
  if (code == 0 || by == CALL_BY_STOP || by == CALL_BY_TIMEOUT) end_connect_timer();
  std::lock_guard<std::mutex> l(mutex_);
  if (!conn_waiters_.empty()) {
    P2P_LOG0(tag::v0, info, "{} notify conn_var, is_success:{}, {}", prefix(), code == 0, call_by_name(by));
    if (by == CALL_BY_STOP || by == CALL_BY_TIMEOUT) {
      if (conn_result_ == jt_p2p_unknown) conn_result_ = code;
    } else if (code == jt_p2p_id_offline) {
      conn_result_ = code;
    } else if (code == 0) {
      if (by == CALL_BY_LAN) {
        leave_iot();
        success_index_ = CALL_BY_LAN;
        map_info_ = std::move(info);
        map_result_ = 0;
      }
      conn_result_ = 0;
    } else {
      return;  // a failed path does not end the wait
    }
    // The attempt ends here, whatever ended it: its time-out goes with it.
    end_connect_timer();
    conn_waiters_.settle(conn_result_);
    return;
  }
  if (by == CALL_BY_LAN) map_notify_private(code, CALL_BY_LAN, info, false);
}

// ---- port mapping ------------------------------------------------------------------------------

bool p2p_session_v0::enter_mapping() {
  std::lock_guard<std::mutex> l(mutex_);
  if (mapping_busy_) {
    P2P_LOG0(tag::v0, warn, "{} start_port_mapping refused, another one runs", prefix());
    return false;
  }
  mapping_busy_ = true;
  return true;
}

void p2p_session_v0::leave_mapping() {
  std::lock_guard<std::mutex> l(mutex_);
  mapping_busy_ = false;
}

int p2p_session_v0::start_port_mapping(const char* json) {
  // One session has one listener: a second mapping at once could only take it from the first.
  if (!enter_mapping()) return jt_p2p_already_success;
  struct leaving {
    p2p_session_v0* s;
    ~leaving() { s->leave_mapping(); }
  } leave{this};
  auto s = self();
  auto first = std::make_shared<wz_p2p_v1::waiter>();
  auto stops = std::make_shared<uint32_t>(0);  // the stops before this mapping (I/O thread)
  int r = sync_call(io_service_, s, g_p2p_session_v0_calls, "start_port_mapping", __LINE__,
                    [s, first, stops, text = held_text(json)] {
                      *stops = s->mapping_stops_;
                      const int r = s->start_port_mapping_private(held_ptr(text));
                      if (r != 0) return r;
                      std::lock_guard<std::mutex> l(s->mutex_);
                      // A path already won (the LAN's answer, an earlier mapping's path): no wait.
                      if (s->map_result_ != jt_p2p_unknown)
                        first->set(s->map_result_);
                      else
                        s->map_waiters_.add(first);
                      return 0;
                    });
  if (r != 0) return r;
  r = await(first, map_waiters_, "map_var");
  if (r != 0) return r;
  auto second = std::make_shared<wz_p2p_v1::waiter>();
  r = sync_call(io_service_, s, g_p2p_session_v0_calls, "start_port_mapping", __LINE__, [s, second, stops] {
    // A stop between the two waits ends the mapping: no listener opens after it.
    if (s->mapping_stops_ != *stops) return static_cast<int>(jt_p2p_app_stopped);
    int x = s->find_lan_protocol();
    if (x == 0) x = s->start_local_server();
    if (x == 0) s->local_server_waiters_.add(second);
    return x;
  });
  if (r != 0) return r;
  return await(second, local_server_waiters_, "local_server_var");
}

int p2p_session_v0::start_port_mapping_private(const char* json) {
  if (ended_) return jt_p2p_app_stopped;
  if (!json) return jt_p2p_param_err;
  Json::Value v;
  if (!parse(json, &v)) return jt_p2p_parse_json_err;
  remote_port_ = text_of(v, "protocol");
  local_port_ = int_of(v, "local_port");
  if (remote_port_.empty() || local_port_ <= 0 || local_port_ > 65535) return jt_p2p_param_err;
  return start_all_session();
}

int p2p_session_v0::start_all_session() {
  if (iot_manager_ && (make_turn_ || make_stun_)) {
    // An earlier mapping's managers would otherwise run on with nobody left to stop them.
    stop_paths(CALL_BY_STOP);
    turn_failed_ = !make_turn_;
    stun_failed_ = !make_stun_;
    turn_manager_ = make_turn_ ? make_turn_(id_, remote_port_, self()) : nullptr;
    stun_manager_ = make_stun_ ? make_stun_(id_, remote_port_, self()) : nullptr;
    if (turn_manager_) turn_manager_->start();
    if (stun_manager_) stun_manager_->start();
    return 0;
  }
  std::lock_guard<std::mutex> l(mutex_);
  // The LAN answered during start_connect: the wait finds map_result_ already set.
  if (multicast_manager_ && success_index_ == CALL_BY_LAN) return 0;
  return jt_p2p_fail;
}

void p2p_session_v0::stop_paths(unsigned reason) {
  if (turn_manager_) turn_manager_->stop(reason);
  if (stun_manager_) stun_manager_->stop(reason);
  turn_manager_.reset();
  stun_manager_.reset();
}

void p2p_session_v0::map_notify(jt_p2p_error_code code, unsigned by, map_info&& info, uint32_t path) {
  auto s = self();
  auto held = std::make_shared<map_info>(std::move(info));
  post_call(io_service_, s, g_p2p_session_v0_calls, "map_notify", __LINE__, [s, code, by, held, path] {
    if (!s->is_current_path(by, path)) {
      P2P_LOG0(tag::v0, info, "{} report of {} path {} dropped, not the current one", s->prefix(), call_by_name(by),
               path);
      return;
    }
    s->map_notify_private(code, by, *held, true);
  });
}

// A stopped relay or punch manager still reports (its punch session's close is a failure): the
// report counts only while its manager is the one racing for the session now.
bool p2p_session_v0::is_current_path(unsigned by, uint32_t path) const {
  if (by == CALL_BY_TURN) return turn_manager_ && turn_manager_->seq() == path;
  if (by == CALL_BY_STUN) return stun_manager_ && stun_manager_->seq() == path;
  return true;
}

void p2p_session_v0::map_notify_private(int code, unsigned by, map_info& info, bool lock) {
  std::unique_lock<std::mutex> l(mutex_, std::defer_lock);
  if (lock) l.lock();
  if (!map_waiters_.empty()) {
    P2P_LOG0(tag::v0, info, "{} notify map_var, is_success:{}, {}", prefix(), code == 0, call_by_name(by));
    // A stop or a failure ends this mapping only and is not recorded: the next mapping waits
    // for paths of its own.
    const bool ended = by == CALL_BY_STOP || by == CALL_BY_TIMEOUT;
    int result = code;
    if (!ended && code != 0) {
      // Both racing paths failed: nothing will end the wait otherwise.
      if (by == CALL_BY_TURN) turn_failed_ = true;
      if (by == CALL_BY_STUN) stun_failed_ = true;
      if (!(turn_failed_ && stun_failed_)) return;
      stop_paths(CALL_BY_STOP);
      result = jt_p2p_fail;
    } else if (!ended) {
      if (by == CALL_BY_LAN) {
        stop_paths(CALL_BY_LAN);
        leave_iot();
        success_index_ = CALL_BY_LAN;
      } else if (by == CALL_BY_STUN) {
        leave_lan();
        if (turn_manager_) turn_manager_->stop(CALL_BY_STUN);
        turn_manager_.reset();
        success_index_ = CALL_BY_STUN;
      } else if (by == CALL_BY_TURN) {
        leave_lan();
        if (stun_manager_) stun_manager_->stop(CALL_BY_TURN);
        stun_manager_.reset();
        success_index_ = CALL_BY_TURN;
      }
      map_info_ = std::move(info);
      map_result_ = 0;
      result = 0;
      if (local_server_) {
        std::string name;
        for (const char* n : {"auto", "http", "https", "telnet", "media", "http_only", "https_only", "ssh"})
          if (map_info_.find_protocol & protocol_bit(n)) name = n;
        local_server_->set_remote_port(name);
      }
    }
    map_waiters_.settle(result);
    return;
  }
  if (by == CALL_BY_LAN && success_index_ == 0) {
    leave_iot();
    success_index_ = CALL_BY_LAN;
    map_info_ = std::move(info);
    map_result_ = code;
  }
}

int p2p_session_v0::find_lan_protocol() {
  if (success_index_ != CALL_BY_LAN) return 0;
  std::lock_guard<std::mutex> l(mutex_);
  if (map_info_.protocols.empty()) return jt_p2p_protocol_empty;
  auto find = [&](const std::string& name) -> int {
    for (size_t i = 0; i < map_info_.protocols.size() && i < map_info_.ports.size(); ++i)
      if (map_info_.protocols[i] == name) return static_cast<int>(i);
    return -1;
  };
  int at = -1;
  if (remote_port_ == "auto") {
    for (const char* n : {"https", "http", "media"})
      if ((at = find(n)) >= 0) break;
  } else {
    at = find(remote_port_);
  }
  if (at < 0 || map_info_.ports[static_cast<size_t>(at)] == 0) return jt_p2p_protocol_not_find;
  for (const auto& p : map_info_.protocols) map_info_.support_protocol |= protocol_bit(p);
  map_info_.find_protocol |= protocol_bit(map_info_.protocols[static_cast<size_t>(at)]);
  map_info_.app_protocol |= protocol_bit(remote_port_);
  map_info_.port = map_info_.ports[static_cast<size_t>(at)];
  return 0;
}

int p2p_session_v0::start_local_server() {
  std::vector<_ip_addr_info_> list;
  {
    std::lock_guard<std::mutex> l(mutex_);
    list.push_back({map_info_.ip, map_info_.port});
  }
  // A listener of an earlier mapping would otherwise go on accepting with nobody to stop it.
  if (local_server_) local_server_->stop(CALL_BY_STOP);
  local_server_ = std::make_shared<local_tcp_server>(id_, self(), success_index_, std::move(list), io_service_);
  local_server_->set_ip_and_port("127.0.0.1", local_port_);
  local_server_->set_remote_port(remote_port_);
  local_server_->set_turn_iot(turn_iot_);
  if (success_index_ == CALL_BY_STUN)
    local_server_->set_stun_manager(std::dynamic_pointer_cast<client_manager_stun>(stun_manager_));
  local_server_->start();
  return 0;
}

void p2p_session_v0::local_server_notify(jt_p2p_error_code code, unsigned by, uint32_t listener) {
  auto s = self();
  post_call(io_service_, s, g_p2p_session_v0_calls, "local_server_notify", __LINE__, [s, code, by, listener] {
    if (!s->local_server_ || s->local_server_->seq() != listener) {
      P2P_LOG0(tag::v0, info, "{} report of listener {} dropped, not the current one", s->prefix(), listener);
      return;
    }
    s->local_server_notify_private(code, by);
  });
}

void p2p_session_v0::local_server_notify_private(int code, unsigned by) {
  std::lock_guard<std::mutex> l(mutex_);
  if (local_server_waiters_.empty()) return;
  P2P_LOG0(tag::v0, info, "{} notify local_server_var, is_success:{}, {}", prefix(), code == 0, call_by_name(by));
  local_server_waiters_.settle(code);
}

// ---- stops and status --------------------------------------------------------------------------

int p2p_session_v0::stop_connect(const char*) {
  auto s = self();
  post_call(io_service_, s, g_p2p_session_v0_calls, "stop_connect", __LINE__, [s] { s->stop_connect_private(); });
  return 0;
}

// A stop ends the waits in its own step rather than through a queued notification, so that a
// start queued between the two is neither ended by this stop nor left behind by it.
void p2p_session_v0::stop_connect_private(int code) {
  map_info none;
  connect_notify_private(code, CALL_BY_STOP, none);
  leave_iot();
  leave_lan();
}

int p2p_session_v0::stop_port_mapping(const char*) {
  auto s = self();
  post_call(io_service_, s, g_p2p_session_v0_calls, "stop_port_mapping", __LINE__, [s] { s->stop_port_mapping_private(); });
  return 0;
}

void p2p_session_v0::stop_port_mapping_private(int code) {
  ++mapping_stops_;
  // Paths and listener are stopped before the waiting mapping wakes with its code.
  stop_paths(CALL_BY_STOP);
  if (local_server_) local_server_->stop(CALL_BY_STOP);
  local_server_.reset();
  map_info none;
  map_notify_private(code, CALL_BY_STOP, none, true);
  local_server_notify_private(code, CALL_BY_STOP);
}

void p2p_session_v0::end(int code) {
  auto s = self();
  post_call(io_service_, s, g_p2p_session_v0_calls, "end", __LINE__, [s, code] {
    s->ended_ = true;
    s->stop_port_mapping_private(code);
    s->stop_connect_private(code);
  });
}

int p2p_session_v0::status(JT_P2P_STATUS* out) {
  if (!out) return jt_p2p_fail;
  std::lock_guard<std::mutex> l(mutex_);
  out->support = map_info_.support_protocol;
  out->find = map_info_.find_protocol;
  out->app = map_info_.app_protocol;
  if (success_index_ == CALL_BY_TURN) out->proxy = 1;
  if (success_index_ == CALL_BY_STUN) out->proxy = 0;
  if (success_index_ == CALL_BY_LAN) out->proxy = 2;
  return 0;
}

}  // namespace wz_p2p
