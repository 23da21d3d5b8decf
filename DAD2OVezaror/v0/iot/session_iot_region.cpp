#include "v0/iot/session_iot_region.h"

#include <cstdio>

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/iot/route_list.h"
#include "v0/iot/wz_p2p_info.h"
#include "v0/net/ssl_context_manager.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

namespace {

constexpr unsigned kWatchdogTicks = 9;       // a fetch is abandoned when the count passes this
constexpr unsigned kMinFetchIntervalTicks = 11;
constexpr unsigned kReasonListChanged = 12;  // prints as CALL_BY_UNKNOWN

bool starts_with(const std::string& id, const std::string& prefix) { return id.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

session_iot_region::session_iot_region(io_service& service, char region, iot_config config)
    : io_service_(service), region_char_(region), config_(std::move(config)), timer_(service.context()) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "region_%c          ", region);
  id_ = buf;
  P2P_LOG0(tag::v0, info, "{} <session_iot_region> create", prefix());
}

session_iot_region::~session_iot_region() { P2P_LOG0(tag::v0, info, "{} <session_iot_region> destroy", prefix()); }

std::string session_iot_region::prefix() const { return log_prefix(this, id_, type_); }

// ---- list text ---------------------------------------------------------------------------------

bool session_iot_region::install_list(const std::string& text, route_list list, bool from_fetch) {
  for (const auto& p : list.refused)
    P2P_LOG0(tag::v0, warn, "{} server address of prefix {} refused: not a host name or IP address", prefix(), p);
  // An equal number is accepted, and connect_notify depends on that: it raises current_sid_ to the
  // number a server asked for before the new list has arrived. With 9 asked for, a fetched list 8
  // is refused and list 9 installed.
  if (list.sid == 0 || list.sid < current_sid_ || list.servers.empty()) return false;
  // Ends the fetch and its watchdog. A refused list returns earlier and leaves the watchdog
  // running, which tries again.
  if (from_fetch) stop_get_iot_server_list();
  current_sid_ = list.sid;
  server_list_.clear();
  for (auto& [name, addr] : list.servers) server_list_[name] = _server_list_info_{std::move(addr), list.sid, nullptr};
  // Needs the new entries in place, as it opens sessions for those with queued requests.
  if (from_fetch) check_for_todo_list();
  if (text != server_list_body_) {
    server_list_body_ = text;
    wz_p2p_info::instance().set_server_list(region_char_, text);
  }
  return true;
}

void session_iot_region::set_init_server_list(const std::string& text) {
  if (text.empty()) return;
  const std::string list = initial_list_text(text, region_char_);
  if (!list.empty()) (void)install_list(list, parse_route_list(list), false);
}

void session_iot_region::handle_region_server_response(session_https* https, const boost::system::error_code&,
                                                       int http_code, std::string_view body) {
  // Only the fetch currently held may change the list.
  if (!https_ || https != https_.get()) return;
  const uint32_t old_sid = current_sid_;
  const size_t old_count = server_list_.size();
  const std::string text(body);
  route_list probe;
  if (http_code == 200 && !text.empty()) probe = parse_route_list(text);
  // Read before probe is moved into install_list; the log lines below need both values.
  const uint32_t new_sid = probe.sid;
  const size_t new_count = probe.servers.size();
  const bool accepted = http_code == 200 && !text.empty() && install_list(text, std::move(probe), true);
  if (!accepted)
    P2P_LOG0(tag::v0, warn, "{} new sid({}) is less than expect sid({}) or list empty:{}", prefix(), new_sid,
             current_sid_, new_count == 0);
  const std::string err = http_code == 200 ? "success" : (!text.empty() ? text.substr(0, 200) : "empty");
  P2P_LOG0(tag::v0, info, "{} http_code:{} err:{}, parse:{}, [{}-{}]-[{}-{}]", prefix(), http_code, err, accepted,
           old_sid, old_count, new_sid, new_count);
}

// ---- fetch schedule ----------------------------------------------------------------------------

void session_iot_region::start() {
  running_ = true;
  arm_timer();
  start_get_iot_server_list(true);
}

void session_iot_region::arm_timer() {
  timer_armed_ = true;
  timer_.expires_after(config_.tick);
  // The pending wait holds a reference to the region, so stop has to cancel it. A cancelled wait
  // also ends up in handle_timer, where running_ decides whether to go on.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->handle_timer(); });
}

void session_iot_region::handle_timer() {
  timer_armed_ = false;
  if (!running_) return;
  if (https_timer_started_) ++https_timer_count_;
  // The count passes 9 on the tenth tick, about ten ticks after the fetch began and so still
  // inside the 11-tick minimum interval. The restart then just arms the count again, and the next
  // fetch goes out some twenty ticks after the first.
  if (https_timer_count_ > kWatchdogTicks) {
    stop_get_iot_server_list();
    start_get_iot_server_list(true);
  }
  arm_timer();
}

void session_iot_region::stop_get_iot_server_list() {
  if (https_) {
    https_->close();
    https_.reset();
  }
  https_timer_count_ = 0;
  https_timer_started_ = false;
}

void session_iot_region::start_get_iot_server_list(bool check_interval) {
  if (https_) return;
  const auto now = std::chrono::steady_clock::now();
  if (check_interval && now - https_start_time_ < config_.tick * kMinFetchIntervalTicks) {
    // Too early to fetch, so the watchdog is armed to try later. A count already running is left
    // alone: restarting it on each request would let steady traffic postpone the fetch without
    // end.
    if (!https_timer_started_) {
      https_timer_count_ = 0;
      https_timer_started_ = true;
    } else {
      P2P_LOG0(tag::v0, info, "{} already start https timer:{}", prefix(), https_timer_count_);
    }
    return;
  }
  // Noted before the host check, so a region without a host keeps to the interval too.
  https_start_time_ = now;
  https_timer_count_ = 0;
  https_timer_started_ = true;
  const std::string host = config_.route_host(region_char_);
  if (host.empty()) {
    // Nothing to ask: the watchdog keeps the schedule and a later configuration can still help.
    P2P_LOG0(tag::v0, err, "{} no route server configured", prefix());
    return;
  }
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  (void)ssl_context_manager::init_ssl_context(*ctx, host);  // a failed setup refuses every peer
  std::string id = id_;
  https_ = std::make_shared<session_https>(io_service_, std::move(ctx), weak_from_this(), std::move(id));
  ++fetches_started_;
  https_->run(host, config_.route_port, "/route.json", {});
}

// ---- IoT sessions ------------------------------------------------------------------------------

void session_iot_region::start_iot(const std::string& prefix_text, _server_list_info_& entry) {
  std::string sid_text = prefix_text + region_char_ + std::string(15, ' ');
  auto s = std::make_shared<session_iot>(io_service_, shared_from_this(), std::move(sid_text));
  // The settings have to precede start. sid_ goes out in the Hello and lets the server name
  // another list; oem_ is the prefix by which send_other picks queued requests.
  s->set_time_unit(config_.tick);
  s->set_ip_and_port(entry.addr, config_.iot_port);
  s->server_addr_ = entry.addr;
  s->oem_ = prefix_text;
  s->sid_ = entry.sid;
  s->upgrade_to_ssl(true);
  s->start();
  entry.session = std::move(s);
}

// sid 0 means the server asked for no other list: success sends the queued requests, failure
// forgets the server. Another sid is a refusal. With current_sid_ 7 and sid 9 the region adopts 9,
// fetches without the interval check and stops its sessions; with both at 9 just the refused
// session's entry goes.
int session_iot_region::connect_notify(unsigned sid, bool success, std::shared_ptr<session_iot>&& s) {
  if (sid == 0) {
    if (success) {
      send_other(s);
      return 0;
    }
    // The whole entry goes, not just the session, so the next request for this prefix asks for a
    // new list.
    for (auto it = server_list_.begin(); it != server_list_.end();)
      it = it->second.session == s ? server_list_.erase(it) : std::next(it);
    return jt_p2p_fail;
  }
  bool started = false;
  const uint32_t before = current_sid_;
  if (current_sid_ < sid) {
    started = true;
    // The old fetch must go first, because start_get_iot_server_list returns at once while https_
    // is set.
    stop_get_iot_server_list();
    start_get_iot_server_list(false);
    current_sid_ = sid;
    for (auto& [name, entry] : server_list_)
      if (entry.session) entry.session->stop(kReasonListChanged);
    server_list_.clear();
  } else if (s) {
    // The session is stopped by this answer; an entry left bound to it would hold every later
    // request for its prefix in the queue for good. Forgotten, the next request refetches.
    for (auto it = server_list_.begin(); it != server_list_.end();)
      it = it->second.session == s ? server_list_.erase(it) : std::next(it);
  }
  P2P_LOG0(tag::v0, info, "{} current_sid:{} < expect_sid:{}, start new https:{}", prefix(), before, sid, started);
  return jt_p2p_sid_error;
}

// Requests for other prefixes stay queued for their own session. A matching record is moved into
// the session first, then its emptied entry is erased.
void session_iot_region::send_other(const std::shared_ptr<session_iot>& s) {
  for (auto it = todo_base_.begin(); it != todo_base_.end();) {
    if (!starts_with(it->second.id, s->oem_)) {
      ++it;
      continue;
    }
    (void)s->get_id_online(std::move(it->second));
    it = todo_base_.erase(it);
  }
  for (auto it = todo_turn_.begin(); it != todo_turn_.end();) {
    if (!starts_with(it->second.id, s->oem_)) {
      ++it;
      continue;
    }
    (void)s->get_turn_server_addr(std::move(it->second));
    it = todo_turn_.erase(it);
  }
  for (auto it = todo_stun_.begin(); it != todo_stun_.end();) {
    if (!starts_with(it->second.id, s->oem_)) {
      ++it;
      continue;
    }
    (void)s->get_stun_server_addr(std::move(it->second));
    it = todo_stun_.erase(it);
  }
}

// A server that no queued request needs gets no connection yet; route opens one when the first
// request comes.
void session_iot_region::check_for_todo_list() {
  for (auto& [name, entry] : server_list_) {
    if (entry.session) continue;
    const std::string& prefix = name;  // a lambda may not capture a structured binding (C++17)
    auto wanted = [&prefix](const auto& queue) {
      for (const auto& [index, r] : queue)
        if (starts_with(r.id, prefix)) return true;
      return false;
    };
    if (wanted(todo_base_) || wanted(todo_turn_) || wanted(todo_stun_)) start_iot(name, entry);
  }
}

// Null covers both an unlisted prefix and a server without a session. A session found here need
// not be ready, so the callers that send check status().
std::shared_ptr<session_iot> session_iot_region::find_iot_by_id(const std::string& id) const {
  auto it = server_list_.find(get_oem(id));
  return it == server_list_.end() ? nullptr : it->second.session;
}

// ---- requests ----------------------------------------------------------------------------------

template <class Record, class Queue, class Send>
int session_iot_region::route(Record&& r, Queue& queue, Send&& send) {
  // A record is sent at once over a ready session and queued otherwise. Starting a session here
  // sends no request yet: the record waits for send_other. The result is 0 in each case, so a
  // packing error shows just in the log.
  auto it = server_list_.find(get_oem(r.id));
  if (it == server_list_.end()) {
    start_get_iot_server_list(true);
  } else if (!it->second.session) {
    start_iot(it->first, it->second);
  } else if (it->second.session->status() == net_send_ready) {
    (void)send(*it->second.session, std::move(r));
    return 0;
  }
  queue.emplace(r.index, std::move(r));
  return 0;
}

int session_iot_region::get_id_online(std::shared_ptr<p2p_session_base>&& p, std::string&& id, int timeout_ms) {
  // Read before p is moved into the record.
  const uint32_t index = p->seq_;
  return route(_info_base_{std::move(p), index, std::move(id), timeout_ms}, todo_base_,
               [](session_iot& s, _info_base_&& r) { return s.get_id_online(std::move(r)); });
}

int session_iot_region::get_turn_server_addr(std::shared_ptr<turn_requester>&& m, std::string&& id) {
  const uint32_t index = m->request_index();
  return route(_info_turn_{std::move(m), index, std::move(id)}, todo_turn_,
               [](session_iot& s, _info_turn_&& r) { return s.get_turn_server_addr(std::move(r)); });
}

int session_iot_region::get_stun_server_addr(std::shared_ptr<iot_stun_requester>&& m, std::string&& id, uint16_t port) {
  const uint32_t index = m->iot_index();
  return route(_info_stun_{std::move(m), index, std::move(id), port}, todo_stun_,
               [](session_iot& s, _info_stun_&& r) { return s.get_stun_server_addr(std::move(r)); });
}

// A request can be waiting in the queue or filed in a session, so both places are cleared. The two
// removals below follow the same rule.
void session_iot_region::remove_session_base(uint32_t index, std::string&& id) {
  todo_base_.erase(index);
  if (auto s = find_iot_by_id(id)) s->remove_session_base(index);
}

void session_iot_region::remove_session_turn(uint32_t index, std::string&& id) {
  todo_turn_.erase(index);
  if (auto s = find_iot_by_id(id)) s->remove_session_turn(index);
}

void session_iot_region::remove_session_stun(uint32_t index, std::string&& id) {
  todo_stun_.erase(index);
  if (auto s = find_iot_by_id(id)) s->remove_session_stun(index);
}

// A report is dropped, not queued, when its server has no ready session.
void session_iot_region::report_stun_log(iot_punch::PunchState&& state, std::string&& id) {
  auto s = find_iot_by_id(id);
  if (s && s->status() == net_send_ready) s->report_stun_log(std::move(state));
}

void session_iot_region::report_turn_log(iot_turn::ReportLog&& log, std::string&& id) {
  auto s = find_iot_by_id(id);
  if (s && s->status() == net_send_ready) s->report_turn_log(std::move(log));
}

// Without a ready session there is no time from a CONFIG to go by, so kNoTurnAfterPunch is
// returned.
unsigned session_iot_region::turn_after_punch_timer(const std::string& id) {
  auto s = find_iot_by_id(id);
  return s && s->status() == net_send_ready ? s->turn_after_punch_time() : kNoTurnAfterPunch;
}

void session_iot_region::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <session_iot_region> stop {}", prefix(), call_by_name(reason));
  // Cleared before the timer is cancelled, so the cancelled wait finds it false and does not arm
  // the next tick.
  running_ = false;
  stop_get_iot_server_list();
  if (timer_armed_) timer_.cancel();
  for (auto& [name, entry] : server_list_)
    if (entry.session) entry.session->stop(reason);
  server_list_.clear();
}

}  // namespace wz_p2p
