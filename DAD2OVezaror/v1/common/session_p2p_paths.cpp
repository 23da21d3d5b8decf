// The path lists of a v1 session: waiting, punching, succeeded and black lists per path kind,
// the parallel limits, the start of the path managers and the one-second session timer.
#include <fmt/format.h>

#include "shared/log.h"
#include "v1/common/path_mng.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

// Moving an attempt between lists means a new entry under a new id plus an erase of the old one,
// so a key names one stay in one list and is not carried over. The new entry has no path manager
// yet.
void session_p2p::add_entry(punch_list &l, uint32_t after_time) {
  punch_entry e;
  e.after_time = after_time;
  l.emplace(next_global_unique_id(), std::move(e));
}

// An attempt that is only waiting or backing off in the black list counts too, so true doesn't
// mean that a path is up.
bool session_p2p::check_in_turn_task_list() const {
  return !turn_waiting_list_.empty() || !turn_punching_list_.empty() || !turn_successed_list_.empty() ||
         !turn_black_list_.empty();
}

bool session_p2p::check_in_stun_task_list() const {
  return !stun_waiting_list_.empty() || !stun_punching_list_.empty() || !stun_successed_list_.empty() ||
         !stun_black_list_.empty();
}

// Entries are joined without a separator: did "abcd" with net_raw 0 and conn_id 7 gives "[abcd
// null 7]"; a nonzero net_raw is printed as a pointer.
std::string session_p2p::string_task_list(const std::vector<task_info> &list) {
  if (list.empty())
    return "empty";
  std::string out;
  for (const auto &t : list) {
    out += "[" + t.did;
    if (t.net_raw != 0)
      out += fmt::format(" {} ", reinterpret_cast<const void *>(static_cast<uintptr_t>(t.net_raw)));
    else
      out += " null ";
    out += std::to_string(t.conn_id) + "]";
  }
  return out;
}

// Moves as many waiting entries as there are free slots to the punching list, lowest key first,
// then has start_p2p give each one a manager. Entries beyond the limit stay waiting for a later
// call.
void session_p2p::before_start_turn(const std::string &msg) {
  const size_t a = turn_punching_list_.size();
  const size_t b = turn_parallel_count_;
  // This return also keeps b - a below from wrapping, as both are unsigned.
  if (a >= b) {
    P2P_LOG(tag::none, warn, "[{}] <before_start_turn>, turn_punching_list_size:{} > turn_parallel_count:{}, msg:{}",
            identity_, a, b, msg);
    return;
  }
  std::vector<task_info> taken;
  for (auto it = turn_waiting_list_.begin(); it != turn_waiting_list_.end() && taken.size() < b - a;) {
    task_info t;
    t.did = did_;
    taken.push_back(std::move(t));
    add_entry(turn_punching_list_);
    it = turn_waiting_list_.erase(it);
  }
  if (taken.empty())
    return;
  P2P_LOG(tag::none, info, "[{}] <before_start_turn>, need_start_turn, dids:{}", identity_, string_task_list(taken));
  start_p2p(msg, taken, true);
}

// Same scheme as before_start_turn with its own limit. With the initial limit of 1 and three
// entries waiting, one is moved and two stay; a further call while that one is punching returns at
// the size check.
void session_p2p::before_start_stun(const std::string &msg) {
  const size_t a = stun_punching_list_.size();
  const size_t b = stun_parallel_count_;
  if (a >= b) {
    P2P_LOG(tag::none, warn, "[{}] <before_start_stun>, stun_punching_list_size:{} > stun_parallel_count:{}, msg:{}",
            identity_, a, b, msg);
    return;
  }
  std::vector<task_info> taken;
  for (auto it = stun_waiting_list_.begin(); it != stun_waiting_list_.end() && taken.size() < b - a;) {
    task_info t;
    t.did = did_;
    taken.push_back(std::move(t));
    add_entry(stun_punching_list_);
    it = stun_waiting_list_.erase(it);
  }
  if (taken.empty())
    return;
  P2P_LOG(tag::none, info, "[{}] <before_start_stun>, need_start_stun, dids:{}", identity_, string_task_list(taken));
  start_p2p(msg, taken, false);
}

void session_p2p::start_p2p(const std::string &msg, const std::vector<task_info> &list, bool is_turn) {
  if (is_stopping_)
    return;
  for (const auto &item : list) {
    if (is_turn) {
      // The list items carry no key, so each claims the first punching entry that still has no
      // manager. The caller must therefore have added one such entry per item.
      auto it = std::find_if(turn_punching_list_.begin(), turn_punching_list_.end(),
                             [](const auto &kv) { return !kv.second.turn; });
      if (it == turn_punching_list_.end()) {
        P2P_LOG(tag::none, warn, "[{}] <start_turn>, did:{}, but_not_found_in_turn_punching_list", identity_,
                item.did);
        continue;
      }
      auto m = path_factory::make_turn(ctx_, item.did, weak_from_this(), it->first, protocol_);
      if (!m) {
        // The entry is erased in this call, so the iterator must not be used afterwards.
        path_not_made(true, it->first);
        continue;
      }
      // The manager is stored before it starts, so the entry is already claimed and findable by
      // its key if a report arrives early.
      it->second.turn = m;
      m->start(msg.c_str(), 0);
    } else {
      auto it = std::find_if(stun_punching_list_.begin(), stun_punching_list_.end(),
                             [](const auto &kv) { return !kv.second.stun; });
      if (it == stun_punching_list_.end()) {
        P2P_LOG(tag::none, warn, "[{}] <start_stun>, did:{}, but_not_found_in_stun_punching_list", identity_,
                item.did);
        continue;
      }
      // The index advances on every attempt, even when the factory returns null.
      auto m = path_factory::make_stun(ctx_, item.did, weak_from_this(), it->first, protocol_, stun_index_++,
                                       is_easy_stun_);
      if (!m) {
        path_not_made(false, it->first);
        continue;
      }
      it->second.stun = m;
      m->start(msg.c_str(), 0);
    }
  }
}

// No path engine of that kind: the attempt fails at once and is not retried, so a mapping
// without any path answers instead of waiting for reports that never come.
void session_p2p::path_not_made(bool is_turn, uint32_t key) {
  P2P_LOG(tag::none, err, "[{}] <start_p2p>, path_engine_absent, is_turn:{}, key:{}", identity_, is_turn, key);
  (is_turn ? turn_punching_list_ : stun_punching_list_).erase(key);
  int &ret = is_turn ? turn_ret_ : stun_ret_;
  // Only a kind without a result yet is marked failed; an earlier success or failure stands, and
  // the mapping is not checked again.
  if (ret == jt_p2p_uninitialized) {
    ret = jt_p2p_fail;
    check_need_notify_promise_port_map();
  }
}

// Releases black-listed attempts whose time has come. An entry with after_time 5 leaves on the
// tick that raises timer_count_ to 5.
void session_p2p::handle_timer_tick() {
  if (is_stopping_)
    return;
  ++timer_count_;
  bool released = false;
  for (auto it = turn_black_list_.begin(); it != turn_black_list_.end();) {
    if (it->second.after_time <= timer_count_) {
      P2P_LOG(tag::none, info, "[{}] <p2p_util_timer>, remove_turn_black_list, did:{}", identity_, it->first);
      // The new entry goes into a different map, so the iterator over the black list stays valid.
      add_entry(turn_waiting_list_);
      it = turn_black_list_.erase(it);
      released = true;
    } else {
      ++it;
    }
  }
  if (released)
    before_start_turn("remove_turn_black_list");
  // Reset so that a released turn entry doesn't trigger a stun start.
  released = false;
  for (auto it = stun_black_list_.begin(); it != stun_black_list_.end();) {
    if (it->second.after_time <= timer_count_) {
      P2P_LOG(tag::none, info, "[{}] <p2p_util_timer>, remove_stun_black_list, did:{}", identity_, it->first);
      add_entry(stun_waiting_list_);
      it = stun_black_list_.erase(it);
      released = true;
    } else {
      ++it;
    }
  }
  if (released)
    before_start_stun("remove_stun_black_list");
}

// Frees at most one held attempt per notice. Without one, the flag stays clear and -1 is returned,
// so a later notice can still succeed.
int session_p2p::notify_complex_stun() {
  int ret = -1;
  auto s = self();
  // The step writes to ret on this stack frame, so it must have finished before sync_post returns.
  ctx_.sync_post(
      [s, &ret] {
        if (!s->running_ || s->complex_stun_notified_)
          return;
        for (auto &[k, e] : s->stun_black_list_) {
          if (e.after_time == punch_entry::kWaitComplex) {
            s->complex_stun_notified_ = true;
            // Makes the entry due at the next tick: at count 40 it gets 40, the tick raises the
            // count to 41, and 40 <= 41 releases it.
            e.after_time = s->timer_count_;
            ret = 0;
            break;
          }
        }
      },
      "notify_complex_stun", __LINE__);
  P2P_LOG(tag::none, info, "[{}] <notify_complex_stun>, ret:{}", identity_, ret);
  return ret;
}

}  // namespace wz_p2p_v1
