// The application connections of a v1 session: each accepted connection becomes a task that
// rides a punched path with room, else a ready relay, else waits for the attempts it causes.
#include <fmt/format.h>

#include "shared/log.h"
#include "v1/common/path_mng.h"
#include "v1/common/router_link.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

namespace {
// A connection with both flags set is reported as "conn".
const char *task_kind(const task_info &t) { return t.is_conn ? "conn" : t.is_stream ? "stream" : "none"; }
}  // namespace

// Hands the event over to ctx_, so 0 means queued, not carried out. The lambda owns all it needs:
// self() keeps the session alive until it runs, and msg is copied because the caller's string may
// be gone by then.
int session_p2p::handle_local_tcp_client_net_status(uint32_t conn_id, uint32_t status,
                                                    std::shared_ptr<app_connection> net, uint64_t net_raw,
                                                    bool is_conn, bool is_stream, const std::string &msg) {
  if (is_stopping_)
    return jt_p2p_app_stopped;
  ctx_.post([s = self(), conn_id, status, net = std::move(net), net_raw, is_conn, is_stream, msg]() mutable {
    s->client_status_step(conn_id, status, std::move(net), net_raw, is_conn, is_stream, msg);
  });
  return 0;
}

void session_p2p::client_status_step(uint32_t conn_id, uint32_t status, std::shared_ptr<app_connection> net,
                                     uint64_t net_raw, bool is_conn, bool is_stream, const std::string &msg) {
  P2P_LOG(tag::none, info, "[{}] handle_local_tcp_client_net_status, err:{}, unique_id:{}, _is_conn:{}, _is_stream:{}",
          identity_, client_status_name(status), conn_id, is_conn, is_stream);
  // Tested again because the session may have stopped between the post and this call.
  if (is_stopping_)
    return;
  if (status == send_ready) {
    task_info t;
    t.did = did_;
    t.net = std::move(net);
    t.net_raw = net_raw;
    t.conn_id = conn_id;
    t.is_conn = is_conn;
    t.is_stream = is_stream;
    t.msg = msg;
    // The map keeps its own copy, so process_task_add has to look the entry up again to set its
    // paths; changes to t would be lost. For a conn_id already present, emplace leaves the stored
    // task as it is.
    all_tasks_.emplace(conn_id, t);
    process_task_add(t);
  } else if (status == close) {
    auto it = all_tasks_.find(conn_id);
    if (it == all_tasks_.end())
      return;
    // The task is taken out of the map before its paths are stopped, so reports that arrive
    // afterwards for this connection no longer find it.
    task_info t = std::move(it->second);
    all_tasks_.erase(it);
    process_task_removed(t);
  }
}

// Registers the session with router_link and adds a hold without a timer value. As long as
// stun_black_list_ has an entry, neither process_task_add nor on_stun_success asks for another
// punched path. Both callers have checked that the list is empty.
void session_p2p::hold_for_complex_stun(const char *who) {
  router_link::current()->add_complex_stun(unique_id_, self());
  P2P_LOG(tag::none, info, "[{}] <{}>, add_stun_black_list, <add_complex_stun>", identity_, who);
  add_entry(stun_black_list_, punch_entry::kWaitComplex);
  P2P_LOG(tag::none, info, "[{}] <{}>, add_stun_black_list, did:{}, after_time:uint32_max_1", identity_, who, did_);
}

// The argument is a copy, used for its ids and flags; the chosen path is written to the entry in
// all_tasks_. A task that gets no path here stays in the map with both pointers null, which is how
// on_turn_success and on_stun_success find it later.
void session_p2p::process_task_add(const task_info &task) {
  // 1. A punched path with room.
  auto cand = stun_successed_list_.end();
  for (auto it = stun_successed_list_.begin(); it != stun_successed_list_.end(); ++it) {
    // A connection that is not a stream takes the first punched path; a stream skips those that
    // are full. The path stays in the list, since others may share it.
    if (!task.is_stream || (it->second.stun && it->second.stun->can_add_stream())) {
      cand = it;
      break;
    }
  }
  if (cand != stun_successed_list_.end()) {
    auto t = all_tasks_.find(task.conn_id);
    if (t == all_tasks_.end()) {
      P2P_LOG(tag::none, warn, "[{}] <process_task_add>, find_stun_success_but_not_find_task, net:{}, did:{}, conn_id:{}",
              identity_, as_ptr(task.net_raw), did_, task.conn_id);
      return;
    }
    // The stream is counted before business starts; stop_p2p gives the place back when the
    // connection closes.
    if (task.is_stream && cand->second.stun)
      cand->second.stun->add_stream_count(task.conn_id, "<process_task_add>, find_stun_success");
    t->second.stun = cand->second.stun;
    const std::string text = fmt::format("<process_task_add>, find_stun_success, net:{}, did:{}, conn_id:{}, stun:{}",
                                         as_ptr(task.net_raw), did_, task.conn_id,
                                         static_cast<const void *>(cand->second.stun.get()));
    P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
    start_business(text, t->second, false, by_find_one_success);
    return;
  }
  // 2. Ask for a punched path for a marked connection.
  if ((task.is_conn || task.is_stream) && stun_waiting_list_.empty() && stun_punching_list_.empty() &&
      stun_black_list_.empty()) {
    // There is no return after this step: the connection goes on to look for a relay so it need
    // not wait for the punching. If that succeeds later, on_stun_success switches it over.
    if (is_easy_stun_) {
      add_entry(stun_waiting_list_);
      const std::string text =
          fmt::format("<process_task_add>, did:{}, [{}] add_new_stun_because_stream_too_much", did_, task_kind(task));
      P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
      before_start_stun(text);
    } else {
      hold_for_complex_stun("process_task_add");
    }
  }
  // 3. A relay.
  if (turn_successed_list_.empty()) {
    std::string text;
    if (turn_black_list_.empty()) {
      text = fmt::format("<process_task_add>, did:{}, turn_not_enough", did_);
    } else {
      turn_black_list_.erase(turn_black_list_.begin());
      text = fmt::format("<process_task_add>, did:{}, remove_turn_black_list", did_);
    }
    add_entry(turn_waiting_list_);
    P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
    before_start_turn(text);
    return;
  }
  auto first = turn_successed_list_.begin();
  auto t = all_tasks_.find(task.conn_id);
  if (t == all_tasks_.end()) {
    P2P_LOG(tag::none, warn, "[{}] <process_task_add>, find_turn_success_but_not_find_task, did:{}, net:{}", identity_,
            did_, as_ptr(task.net_raw));
    return;
  }
  // The pointer is copied to the task before the erase destroys the entry holding it. The relay
  // leaves the list because it serves this task alone.
  t->second.turn = first->second.turn;
  turn_successed_list_.erase(first);
  const std::string text = fmt::format("<process_task_add>, find_turn_success, net:{}, did:{}, conn_id:{}, turn:{}",
                                       as_ptr(task.net_raw), did_, task.conn_id,
                                       static_cast<const void *>(t->second.turn.get()));
  P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
  start_business(text, t->second, true, by_find_one_success);
  // Keep one spare relay.
  if (check_in_turn_task_list() && turn_black_list_.empty()) {
    P2P_LOG(tag::none, info, "[{}] <process_task_add>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}",
            identity_, did_);
    return;
  }
  add_entry(turn_waiting_list_);
  if (turn_black_list_.empty()) {
    P2P_LOG(tag::none, info, "[{}] <process_task_add>, add_turn_waiting_list, because_consume_one, did:{}", identity_,
            did_);
  } else {
    turn_black_list_.erase(turn_black_list_.begin());
    P2P_LOG(tag::none, info, "[{}] <process_task_add>, add_turn_waiting_list, remove_turn_black_list, did:{}",
            identity_, did_);
  }
  before_start_turn("<process_task_add>, success_turn_is_poped, just_start_new_one");
}

// The application connection is unbound first, then the paths it used are stopped.
void session_p2p::process_task_removed(const task_info &task) {
  const std::string text =
      fmt::format("<process_task_removed>, net:{}, did:{}, conn_id:{}", as_ptr(task.net_raw), did_, task.conn_id);
  stop_business(text, task);
  stop_p2p(text, task, false);
}

// The relay is stopped outright, as no other task uses it. A punched path is shared, so normally
// only this connection's channel is closed; the whole path stops if the caller asks for it or
// conn_id is 0.
void session_p2p::stop_p2p(const std::string &msg, const task_info &task, bool stop_whole_stun) {
  if (task.turn)
    task.turn->stop_post(msg.c_str(), true);
  if (task.stun) {
    if (task.is_stream)
      task.stun->del_stream_count(task.conn_id, "stop_p2p");
    if (!stop_whole_stun && task.conn_id != 0)
      task.stun->stop_channel(msg, task.conn_id);
    else
      task.stun->stop_post(msg.c_str(), true);
  }
}

// Expects the path pointer to be in the task already. The connection is bound before the manager
// starts, and a missing path or connection is only logged. Mode 1 is passed for a relay, 0 for a
// punched path.
void session_p2p::start_business(const std::string &msg, const task_info &task, bool is_turn, p2p_bind_type bind) {
  if (is_stopping_)
    return;
  if (is_turn) {
    if (task.turn && task.net) {
      handle_p2p_mode(task.net->remote_port(), 1, did_);
      task.net->bind_p2p(task.turn, bind);
      task.turn->start_business(msg, task);
    } else {
      P2P_LOG(tag::none, warn, "[{}] <start_business>, but_turn_or_net_is_null, turn:{}, net:{}, msg:{}", identity_,
              static_cast<const void *>(task.turn.get()), static_cast<const void *>(task.net.get()), msg);
    }
    return;
  }
  if (task.stun && task.net) {
    handle_p2p_mode(task.net->remote_port(), 0, did_);
    task.net->bind_p2p(task.stun, bind);
    // The null uuid marks a direct start; a switch away from a relay passes the relay's uuid, as
    // on_stun_success does.
    task.stun->start_business(msg, task, nullptr);
  } else {
    P2P_LOG(tag::none, warn, "[{}] <start_business>, but_stun_or_net_is_null, stun:{}, net:{}, msg:{}", identity_,
            static_cast<const void *>(task.stun.get()), static_cast<const void *>(task.net.get()), msg);
  }
}

// Only unbinds the application connection; stopping or releasing the path managers is left to the
// callers.
void session_p2p::stop_business(const std::string &msg, const task_info &task) {
  if (is_stopping_)
    return;
  if (task.net)
    task.net->unbind_p2p();
  else
    P2P_LOG(tag::none, warn, "[{}] <stop_business>, but_net_is_null, net:{}, msg:{}", identity_, as_ptr(task.net_raw), msg);
}

}  // namespace wz_p2p_v1
