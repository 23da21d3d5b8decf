// The path reports of a v1 session: list moves, task binding, the relay-to-punch switch, failed
// paths held back, and the first outcome of each path kind for the port mapping.
#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "shared/log.h"
#include "v1/common/path_mng.h"
#include "v1/common/router_link.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

namespace {

// The entry of key id whose manager of the report's kind is mng.
punch_list::iterator find_entry(punch_list &l, const notify_status_info &info) {
  // The key alone is not enough: the entry must hold the very manager that sent the report, so a
  // report from a manager since replaced under the same id gives end(). info.mng is only compared
  // as an address here, never dereferenced.
  auto it = l.find(info.unique_id);
  if (it == l.end())
    return l.end();
  const void *m = info.is_turn ? static_cast<const void *>(it->second.turn.get())
                               : static_cast<const void *>(it->second.stun.get());
  return m == info.mng ? it : l.end();
}
}  // namespace

const char *notify_status_name(int s) {
  switch (s) {
    case notify_success: return "success";
    case notify_fail: return "fail";
    case notify_all_end: return "all_end";
    case notify_change_ack: return "change_ack";
    case notify_end_ack: return "end_ack";
    default: return "unknown";
  }
}

const char *p2p_bind_type_name(int t) {
  switch (t) {
    case by_find_one_success: return "by_find_one_success";
    case by_wait_one_success: return "by_wait_one_success";
    case turn_switch_to_stun: return "turn_switch_to_stun";
    default: return "unknown";
  }
}

// Looks up the task by connection id, then accepts it only if its relay or punched pointer, chosen
// by info.is_turn, is the reporting manager. A late report for a closed connection, or from a path
// the task has since dropped, therefore gives nullptr and cannot disturb the task's present path.
task_info *session_p2p::find_task(const notify_status_info &info) {
  auto it = all_tasks_.find(info.conn_id);
  if (it == all_tasks_.end())
    return nullptr;
  const void *m = info.is_turn ? static_cast<const void *>(it->second.turn.get())
                               : static_cast<const void *>(it->second.stun.get());
  return m == info.mng ? &it->second : nullptr;
}

// Entry point for the path managers' reports; it must run on the ctx_ thread, since the lists and
// tasks are changed without a lock here. It records the first outcome per path kind, then routes
// by status and kind. For punched paths conn_id 0 means the path as a whole, any other value a
// single connection's channel.
int session_p2p::handle_port_map_status(notify_status_info info) {
  assert(ctx_.running_in_this_thread());
  if (is_stopping_ || info.unique_id < mapping_floor_)
    return jt_p2p_app_stopped;  // the session or the reporter's mapping has ended
  P2P_LOG(tag::none, info, "[{}] <notify_status>, begin, is_turn:{}, net:{}, did:{}, conn_id:{}, ptcp_{}, status:{}, msg:{}",
          identity_, info.is_turn, as_ptr(info.net), info.did, info.conn_id, info.ptcp, notify_status_name(info.status),
          info.msg);
  // Only the first report of each kind counts, and anything but notify_success is recorded as a
  // failure. If the relay fails first and a later one succeeds, turn_ret_ keeps jt_p2p_fail. The
  // promise check thus runs from here at most once per kind while the value stays set.
  int &first = info.is_turn ? turn_ret_ : stun_ret_;
  if (first == jt_p2p_uninitialized) {
    first = info.status == notify_success ? 0 : jt_p2p_fail;
    check_need_notify_promise_port_map();
  }
  if (info.status == notify_success && info.ptcp == 0 && p2p_status_.proxy == 255)
    fill_status(info.is_turn, info.support_protocol, info.find_protocol);

  switch (info.status) {
    case notify_success:
      if (info.is_turn)
        return on_turn_success(info);
      if (info.conn_id == 0)
        return on_stun_success(info);
      // A channel success needs no binding: the task got its punched pointer before the channel
      // was started, so the lookup only confirms and logs it.
      if (task_info *t = find_task(info)) {
        P2P_LOG(tag::none, info, "[{}] {}", identity_,
                fmt::format("<notify_status>, find_ptcp_success, net:{}, did:{}, conn_id:{}, ptcp_{}, stun:{}, "
                            "is_switching:{}",
                            as_ptr(t->net_raw), info.did, info.conn_id, info.ptcp, info.mng, t->is_switching));
        return 0;
      }
      P2P_LOG(tag::none, warn, "[{}] <notify_status>, but_not_found_in_all_tasks, conn_id:{}, ptcp_{}", identity_,
              info.conn_id, info.ptcp);
      return -1;
    // An end acknowledgement takes the same route as a failure. on_turn_end looks at info.status
    // again, because for a switching task it means the relay has finished as planned.
    case notify_fail:
    case notify_end_ack:
      if (info.is_turn)
        return on_turn_end(info);
      return info.conn_id == 0 ? on_stun_fail(info) : on_stun_channel_fail(info);
    case notify_change_ack:
      return info.is_turn ? 0 : on_change_ack(info);
    default:
      return 0;
  }
}

// A relay carries one task. A finished attempt leaves the punching list and goes to the first task
// that has neither path; without such a task it is parked in turn_successed_list_, where
// process_task_add takes it for a later connection.
int session_p2p::on_turn_success(const notify_status_info &info) {
  int result = 0;
  auto it = find_entry(turn_punching_list_, info);
  if (it == turn_punching_list_.end()) {
    P2P_LOG(tag::none, warn, "[{}] <notify_status>, but_not_find_in_turn_punching_list", identity_);
    result = -1;
  } else {
    // The entry is moved out and its key copied before the erase, which invalidates the iterator
    // and the element both come from.
    punch_entry entry = std::move(it->second);
    const uint32_t key = it->first;
    turn_punching_list_.erase(it);
    auto t = std::find_if(all_tasks_.begin(), all_tasks_.end(),
                          [](const auto &kv) { return !kv.second.turn && !kv.second.stun; });
    if (t != all_tasks_.end()) {
      t->second.turn = entry.turn;
      const std::string text =
          fmt::format("<notify_status>, find_turn_success, net:{}, did:{}, conn_id:{}, ptcp_{}, turn:{}",
                      as_ptr(info.net), info.did, info.conn_id, info.ptcp, info.mng);
      P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
      start_business(text, t->second, true, by_wait_one_success);
      // The relay just given away is replaced: if check_in_turn_task_list() finds none, a new
      // entry is queued here and started by the check at the end of the function.
      if (!check_in_turn_task_list()) {
        add_entry(turn_waiting_list_);
        P2P_LOG(tag::none, info, "[{}] <notify_status>, add_turn_waiting_list, because_consume_one, did:{}", identity_,
                did_);
      } else {
        P2P_LOG(tag::none, info, "[{}] <notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}",
                identity_, did_);
      }
    } else {
      turn_successed_list_.emplace(key, std::move(entry));
      P2P_LOG(tag::none, info, "[{}] <notify_status>, add_turn_successed_list, because_no_task, did:{}", identity_,
              did_);
    }
  }
  // Also reached when the report matched no entry, so attempts already queued still start although
  // -1 is returned.
  if (!turn_waiting_list_.empty())
    before_start_turn("<notify_status>, turn_success, turn_waiting_list_is_not_empty");
  return result;
}

// Unlike a relay, a punched path is shared: it stays in stun_successed_list_ and is offered to
// every task that has none. Tasks without a relay are bound at once; tasks on a relay start a
// switch, which on_change_ack and on_turn_end complete.
int session_p2p::on_stun_success(const notify_status_info &info) {
  int result = 0;
  auto it = find_entry(stun_punching_list_, info);
  if (it == stun_punching_list_.end()) {
    P2P_LOG(tag::none, warn, "[{}] <notify_status>, but_not_find_in_stun_punching_list", identity_);
    result = -1;
  } else {
    // The pointer is copied first, because the next line moves the entry into the other list and
    // the loop below still needs the manager.
    auto mng = it->second.stun;
    stun_successed_list_.emplace(it->first, std::move(it->second));
    stun_punching_list_.erase(it);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, add_stun_successed_list, did:{}", identity_, did_);
    for (auto &[id, task] : all_tasks_) {
      if (task.stun)
        continue;
      std::string uuid;
      // A switch has to name the relay by its uuid. With an empty one the task stays on its relay,
      // and the skip comes before the stream count is touched, so nothing has to be undone.
      if (task.turn) {
        uuid = task.turn->get_uuid();
        if (uuid.empty()) {
          P2P_LOG(tag::none, warn,
                  "[{}] <turn_switch_to_stun>, start_stun_failed_because_uuid_is_empty, net:{}, did:{}, conn_id:{}",
                  identity_, as_ptr(task.net_raw), did_, task.conn_id);
          continue;
        }
      }
      // Only streams use up room. If can_add_stream() turns false after two streams, a third
      // stream task keeps a null stun and is seen by the stream_left test below. Each
      // add_stream_count must be paired with a del_stream_count when the task leaves the path.
      if (task.is_stream) {
        if (!mng->can_add_stream())
          continue;
        mng->add_stream_count(task.conn_id, "stun_success");
      }
      if (!task.turn) {
        task.stun = mng;
        const std::string text =
            fmt::format("<notify_status>, find_stun_success, net:{}, did:{}, conn_id:{}, ptcp_{}, stun:{}",
                        as_ptr(info.net), info.did, info.conn_id, info.ptcp, info.mng);
        P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
        start_business(text, task, false, by_wait_one_success);
      } else {
        // The relay pointer stays set and the application connection is not rebound yet; that
        // waits for the change acknowledgement, and on_change_ack ignores one for a task whose
        // is_switching is false.
        task.stun = mng;
        task.is_switching = true;
        mng->start_business("<turn_switch_to_stun>", task, uuid.c_str());
      }
    }
    const bool stream_left = std::any_of(all_tasks_.begin(), all_tasks_.end(),
                                         [](const auto &kv) { return kv.second.is_stream && !kv.second.stun; });
    // Another path is requested only if none is waiting, being punched or held back, so several
    // leftover streams cause one attempt, not one each.
    if (stream_left && stun_waiting_list_.empty() && stun_punching_list_.empty() && stun_black_list_.empty()) {
      if (is_easy_stun_) {
        add_entry(stun_waiting_list_);
        const std::string text =
            fmt::format("<notify_status>, still_have_stream, did:{}, [stream] add_new_stun_because_stream_too_much", did_);
        P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
        before_start_stun(text);
      } else {
        hold_for_complex_stun("notify_status");
      }
    }
  }
  if (!stun_waiting_list_.empty())
    before_start_stun("<notify_status>, stun_success, stun_waiting_list_is_not_empty");
  return result;
}

// Handles both a relay that failed and one that confirmed its end. The relay may still be
// punching, be parked as ready, or belong to a task, so all three places are checked.
int session_p2p::on_turn_end(const notify_status_info &info) {
  if (auto it = find_entry(turn_punching_list_, info); it != turn_punching_list_.end()) {
    turn_punching_list_.erase(it);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, remove_from_turn_punching_list, did:{}", identity_, did_);
  }
  if (auto it = find_entry(turn_successed_list_, info); it != turn_successed_list_.end()) {
    turn_successed_list_.erase(it);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, remove_from_turn_successed_list, did:{}", identity_, did_);
  }
  if (task_info *t = find_task(info)) {
    t->turn.reset();
    // The planned end of a switch: on_change_ack has already bound the connection to the punched
    // path, so the relay can go. The connection is told first, then the punched path stops caching
    // for this conn_id.
    if (t->is_switching && info.status == notify_end_ack) {
      if (t->net)
        t->net->turn_switch_to_stun();
      if (t->stun)
        t->stun->stop_cache_msg(t->conn_id);
      else
        P2P_LOG(tag::none, err, "[{}] <notify_status>, recv_end_ack_but_stun_is_null, did:{}", identity_, did_);
    } else {
      // The relay ended in some other way, so a punched path the task was switching to is given up
      // as well. The stream count is returned before the pointer is reset, and the connection is
      // left unbound.
      t->is_switching = false;
      if (t->stun) {
        const char *why = "turn_switch_to_stun_failed_because_turn_is_failed";
        if (t->conn_id != 0)
          t->stun->stop_channel(why, t->conn_id);
        else
          t->stun->stop_post(why, true);
        if (t->is_stream)
          t->stun->del_stream_count(t->conn_id, why);
        t->stun.reset();
      }
      const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                           info.did, info.conn_id, info.ptcp);
      P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
      stop_business(text, *t);
    }
  }
  // The replacement is held back instead of queued at once: with timer_count_ at 40 the entry
  // carries 41. process_task_add may remove it earlier when a new connection needs a relay.
  if (!check_in_turn_task_list()) {
    add_entry(turn_black_list_, timer_count_ + 1);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, add_turn_black_list, did:{}", identity_, did_);
  } else {
    P2P_LOG(tag::none, info, "[{}] <notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}",
            identity_, did_);
  }
  if (!turn_waiting_list_.empty())
    before_start_turn("<notify_status>, turn_failed, turn_waiting_list_is_not_empty");
  return 0;
}

// A whole punched path is lost, so each task riding on it is reset and unbound, and further
// punching is held back through stun_black_list_.
int session_p2p::on_stun_fail(const notify_status_info &info) {
  if (auto it = find_entry(stun_punching_list_, info); it != stun_punching_list_.end()) {
    stun_punching_list_.erase(it);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, remove_from_stun_punching_list, did:{}", identity_, did_);
  }
  if (auto it = find_entry(stun_successed_list_, info); it != stun_successed_list_.end()) {
    stun_successed_list_.erase(it);
    P2P_LOG(tag::none, info, "[{}] <notify_status>, remove_from_stun_successed_list, did:{}", identity_, did_);
  }
  // While this flag is false, on_stun_success and process_task_add call hold_for_complex_stun
  // instead of starting an attempt themselves.
  if (info.is_easy_stun) {
    is_easy_stun_ = false;
    P2P_LOG(tag::none, info, "[{}] <notify_status>, did:{}, is_easy_stun_failed, now_complex_stun", identity_, did_);
  }
  const char *why = "turn_switch_to_stun_failed_because_stun_is_failed";
  std::vector<task_info> reset;
  for (auto &[id, task] : all_tasks_) {
    // The null test matters: if info.mng were null, the address comparison alone would match every
    // task without a punched path, and the calls below would go through a null pointer.
    if (static_cast<const void *>(task.stun.get()) != info.mng || !task.stun)
      continue;
    // Copied before the pointers are reset. The list grows with each round, so the third affected
    // task logs all three.
    reset.push_back(task);
    if (task.is_stream)
      task.stun->del_stream_count(task.conn_id, why);
    task.stun.reset();
    task.is_switching = false;
    // A task caught in mid-switch loses its relay too, so stop_business below unbinds a connection
    // that has neither path left.
    if (task.turn) {
      task.turn->stop_post(why, true);
      task.turn.reset();
    }
    const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                         string_task_list(reset), info.conn_id, info.ptcp);
    P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
    stop_business(text, task);
  }
  // Queued attempts are dropped so that none starts during the hold. If a hold already exists, it
  // keeps its own time.
  stun_waiting_list_.clear();
  if (!stun_black_list_.empty())
    return 0;
  uint32_t after;
  // Without a black_time the session registers with router_link and the entry gets the
  // kWaitComplex marker instead of a timer value. Otherwise the division drops the remainder: 5500
  // at timer_count_ 100 gives 105, while 900 gives 100, the current count.
  if (info.black_time == 0) {
    router_link::current()->add_complex_stun(unique_id_, self());
    P2P_LOG(tag::none, info, "[{}] <add_complex_stun>", identity_);
    after = punch_entry::kWaitComplex;
  } else {
    after = info.black_time / 1000 + timer_count_;
  }
  add_entry(stun_black_list_, after);
  P2P_LOG(tag::none, info, "[{}] <notify_status>, add_stun_black_list, did:{}, after_time:{}", identity_, did_,
          after == punch_entry::kWaitComplex ? std::string("uint32_max_1") : std::to_string(after));
  return 0;
}

// Only one connection's channel has failed. The path stays in stun_successed_list_ for the other
// tasks and nothing is held back. An unknown task is no error, as the connection may have closed
// already.
int session_p2p::on_stun_channel_fail(const notify_status_info &info) {
  task_info *t = find_task(info);
  if (!t)
    return 0;
  const char *why = "turn_switch_to_stun_failed_because_stun_is_failed";
  if (t->is_stream)
    t->stun->del_stream_count(t->conn_id, why);
  t->stun.reset();
  t->is_switching = false;
  if (t->turn) {
    t->turn->stop_post(why, true);
    t->turn.reset();
  }
  const std::string text = fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}",
                                       info.did, info.conn_id, info.ptcp);
  P2P_LOG(tag::none, info, "[{}] {}", identity_, text);
  stop_business(text, *t);
  return 0;
}

// The middle step of a switch. Only here is the application connection moved from the relay to the
// punched path.
int session_p2p::on_change_ack(const notify_status_info &info) {
  task_info *t = find_task(info);
  if (!t) {
    P2P_LOG(tag::none, warn, "[{}] <notify_status>, but_not_found_in_all_tasks, conn_id:{}, ptcp_{}", identity_,
            info.conn_id, info.ptcp);
    return -1;
  }
  P2P_LOG(tag::none, info, "[{}] {}", identity_,
          fmt::format("<notify_status>, recv_change_ack, net:{}, did:{}, conn_id:{}, ptcp_{}, stun:{}, is_switching:{}",
                      as_ptr(t->net_raw), info.did, info.conn_id, info.ptcp, info.mng, t->is_switching));
  if (!t->is_switching)
    return 0;
  if (!t->net || !t->turn) {
    P2P_LOG(tag::none, warn, "[{}] <notify_status>, is_switching_but_turn_or_net_ptr_is_null, conn_id:{}, ptcp_{}",
            identity_, info.conn_id, info.ptcp);
    return -1;
  }
  // The relay pointer must stay in the task after this: on_turn_end finds the task by it when the
  // relay's end acknowledgement arrives, and only then drops it.
  t->turn->send_end(info.ptcp, info.uuid);
  handle_p2p_mode(t->net->remote_port(), 0, did_);
  t->net->bind_p2p(t->stun, turn_switch_to_stun);
  return 0;
}

}  // namespace wz_p2p_v1
