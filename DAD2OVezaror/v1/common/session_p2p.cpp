/*
 * Carries the blocking calls of the application to the session's loop and holds each one until its
 * answer is known. start_connect waits for the router's word on the device; start_port_mapping
 * waits for the listener and at least one path, turn or stun. The waiting call is a stored promise
 * that answer_conn or answer_port_map fulfils once. start_outside must come first, and a full stop
 * is final. The callback gate runs alongside: stops shut it before touching the state, so the
 * application is not called into a session being taken down.
 */
#include "v1/common/session_p2p.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "v1/common/json_read.h"
#include "v1/common/local_tcp.h"
#include "shared/live_sessions.h"
#include "shared/log.h"
#include "v1/common/path_mng.h"
#include "v1/common/protocol.h"
#include "v1/common/router_link.h"

namespace wz_p2p_v1 {

namespace {
// Milliseconds, atomic because they may be set while loops read them. Each is read when a wait
// begins, so a change leaves waits under way as they are.
std::atomic<int64_t> g_port_map_timeout_ms{60000};
std::atomic<int64_t> g_tick_ms{1000};
std::atomic<int64_t> g_callback_wait_ms{5000};

live_sessions<session_p2p> &started_sessions() {
  static live_sessions<session_p2p> list;
  return list;
}
}

namespace {
// Puts a given function in place of the online subscription and hands the other requests to the
// link it wraps.
class query_link : public router_link {
 public:
  query_link(session_p2p::online_query q, std::shared_ptr<router_link> rest) : q_(std::move(q)), rest_(std::move(rest)) {}
  int subscribe(const std::string &did, uint32_t, std::weak_ptr<session_p2p> sess) override { return q_(did, sess); }
  int unsubscribe(const std::string &did, uint32_t id) override { return rest_->unsubscribe(did, id); }
  void add_complex_stun(uint32_t id, std::shared_ptr<session_p2p> sess) override { rest_->add_complex_stun(id, sess); }
  void regions(const std::string &did, std::string &l, std::string &c) override { rest_->regions(did, l, c); }

 private:
  session_p2p::online_query q_;
  std::shared_ptr<router_link> rest_;
};
}  // namespace

void session_p2p::set_online_query(online_query q) {
  // Removed first, so that the new wrapper is built on the link underneath and not around an
  // earlier query_link.
  router_link::install(nullptr);
  if (q)
    router_link::install(std::make_shared<query_link>(std::move(q), router_link::current()));
}

void session_p2p::set_tick_period(std::chrono::milliseconds t) { g_tick_ms = t.count(); }

void session_p2p::set_callback_wait(std::chrono::milliseconds t) { g_callback_wait_ms = t.count(); }

void session_p2p::set_port_map_timeout(std::chrono::milliseconds t) { g_port_map_timeout_ms = t.count(); }

session_p2p::session_p2p(io_context &ctx, const std::string &did, const JT_P2P_CREATE_PARAM *param, uint64_t run)
    : client_base(ctx, did, "session_p2p", {}, 0, true), run_(run), p2p_util_timer_(ctx.ctx), port_map_timer_(ctx.ctx) {
  p2p_status_.size = sizeof(JT_P2P_STATUS);
  // 255 stands until a path is found; fill_status then writes 1 for turn or 0 for stun.
  p2p_status_.proxy = 255;
  if (param) {
    user_value_ = param->user_value;
    callback_ = param->callback;
    user_data_ = param->user_data;
  }
}

session_p2p::~session_p2p() = default;

// Runs f on the session's loop and waits for the result. The promise is shared because f may store
// it and answer in a much later step, as the connect and the mapping do. f itself is taken by
// reference, which holds because run_and_wait returns only when the step has run or will not run.
int session_p2p::blocking(step f) {
  auto p = std::make_shared<std::promise<int>>();
  auto fut = p->get_future();
  // After uninit no thread runs the loop: the call ends at once instead of waiting for good.
  if (!ctx_.run_and_wait([self = self(), p, &f] { f(self, p); }))
    return jt_p2p_uninitialized;
  // Called on the session's own thread (from a callback): only this thread could give the answer.
  if (ctx_.running_in_this_thread() && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return jt_p2p_ctx_err;
  if (!ctx_.await(fut))
    return jt_p2p_uninitialized;
  return fut.get();
}

// The handler owns a reference, so the session lives as long as it ticks; cancelling the timer or
// setting is_stopping_ lets it go. It is armed again after the tick's work, so ticks do not
// overlap.
void session_p2p::arm_timer() {
  p2p_util_timer_.expires_after(std::chrono::milliseconds(g_tick_ms.load()));
  p2p_util_timer_.async_wait([s = self()](const boost::system::error_code &ec) {
    if (s->is_stopping_ || ec)
      return;
    s->handle_timer_tick();
    s->arm_timer();
  });
}

int session_p2p::start_outside() {
  if (did_.size() < 4)
    return jt_p2p_wrong_id;
  return blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    // A stopped session does not start again, even if the stop came before its first start.
    if (s->stopped_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    // Starting twice succeeds without arming a second timer.
    if (s->running_) {
      p->set_value(jt_p2p_success);
      return;
    }
    // Filed before it runs, or not at all: the library's end sweeps the list it closed.
    if (!started_sessions().add(s, s->run_)) {
      s->stopped_ = true;
      s->is_stopping_ = true;
      p->set_value(jt_p2p_uninitialized);
      return;
    }
    s->running_ = true;
    p->set_value(jt_p2p_success);
    s->arm_timer();
  });
}

void session_p2p::stop_inloop(const std::shared_ptr<std::promise<int>> &p) {
  // Set even when the session never ran, so that a later start is refused. During the teardown
  // below, is_stopping_ also makes late online answers and listener reports fall away.
  stopped_ = true;
  is_stopping_ = true;
  if (!running_) {
    p->set_value(jt_p2p_success);
    return;
  }
  running_ = false;
  p->set_value(jt_p2p_success);
  p2p_util_timer_.cancel();
  stop_connect_inloop();
  stop_port_mapping_inloop();
}

// Shuts the gate and waits, 5 seconds by default, for a callback already inside to leave. False
// means that it is still there.
bool session_p2p::end_callbacks() {
  ++stops_;  // before the gate shuts: a mapping step that opens it afterwards sees the stop
  return callbacks_.close_within(std::chrono::milliseconds(g_callback_wait_ms.load()));
}

int session_p2p::stop_blocking(const step &f) {
  if (end_callbacks())
    return blocking(f);
  // A callback of the session holds its thread past the bound: the stop runs once it has left.
  ctx_.post([s = self(), f] { f(s, std::make_shared<std::promise<int>>()); });
  return jt_p2p_success;
}

int session_p2p::stop_outside() {
  return stop_blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) { s->stop_inloop(p); });
}

// The given code is answered before stop_inloop runs. That would answer jt_p2p_app_stopped, but by
// then the promises are gone and its answers do nothing.
int session_p2p::end_outside(int code) {
  return stop_blocking([code](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    s->answer_conn(code, "by_library_end");
    s->answer_port_map(code, "by_library_end");
    s->stop_inloop(p);
  });
}

// One session after another: each may use the full callback wait, so the waits can add up.
void session_p2p::end_all(int code) {
  for (auto &s : started_sessions().take_all()) (void)s->end_outside(code);
}

// ---- connect ----------------------------------------------------------------------------------

void session_p2p::answer_conn(int ret, const char *by) {
  // The first answer wins. Later ones find no promise, so callers need not check whether the
  // connect is still waiting.
  if (!promise_conn_)
    return;
  P2P_LOG(tag::none, info, "[{}] promise_conn, set_value, {}, ret:{}", identity_, by, ret);
  // Moved out before it is set, so the member is already empty when the waiting thread goes on.
  auto p = std::move(promise_conn_);
  p->set_value(ret);
}

void session_p2p::answer_port_map(int ret, const char *by) {
  if (!promise_port_map_)
    return;
  P2P_LOG(tag::none, info, "[{}] promise_port_map, set_value, {}, ret:{}, local:{}, turn:{}, stun:{}", identity_, by,
          ret, local_ret_, turn_ret_, stun_ret_);
  port_map_timer_.cancel();
  // Stored before the waiter wakes, since mapping_active reads it to tell a running mapping from a
  // failed one.
  port_map_ret_ = ret;
  auto p = std::move(promise_port_map_);
  p->set_value(ret);
}

int session_p2p::start_connect(const char *) {
  if (!running_)
    return jt_p2p_app_stopped;
  P2P_LOG(tag::none, info, "[{}] promise_conn, begin_wait", identity_);
  const int ret = blocking([](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    // After a stop the online answers are refused: a new connect would wait for good.
    if (!s->running_ || s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    // A second connect replaces the first, whose caller gets jt_p2p_app_stopped instead of waiting
    // on a lost promise.
    if (s->promise_conn_)
      s->answer_conn(jt_p2p_app_stopped, "by_second_start_connect");
    // Stored before subscribing, as the answer may come during that call.
    s->promise_conn_ = p;
    s->start_connect_inloop();
  });
  P2P_LOG(tag::none, info, "[{}] promise_conn, end_wait, ret:{}", identity_, ret);
  return ret;
}

void session_p2p::start_connect_inloop() {
  const int rc = router_link::current()->subscribe(did_, unique_id_, self());
  // Only a refusal is answered here. After 0 the connect goes on waiting for
  // handle_id_online_status.
  if (rc != 0)
    answer_conn(rc, "by_start_connnect");
}

void session_p2p::handle_id_online_status(int code) {
  if (!ctx_.running_in_this_thread()) {
    ctx_.post([s = self(), code] { s->handle_id_online_status(code); });
    return;
  }
  if (is_stopping_)
    return;
  P2P_LOG(tag::none, info, "[{}] handle_id_online_status, did_status:{}, unique_id:{}", identity_,
          jt_p2p_agent_error_code_message(code), unique_id_);
  answer_conn(code, "handle_id_online_status");
}

// For a device looked for in several regions: it is offline only when count different channels say
// so, while any other code answers at once. With count 3 and reports from channels 11, 12, 11 and
// 13 the set grows to 1, 2, 2 and 3, so the fourth report gives the answer.
void session_p2p::handle_id_online_status(int code, uint32_t count, uint32_t channel) {
  if (!ctx_.running_in_this_thread()) {
    ctx_.post([s = self(), code, count, channel] { s->handle_id_online_status(code, count, channel); });
    return;
  }
  if (is_stopping_)
    return;
  P2P_LOG(tag::none, info, "[{}] handle_id_online_status, did_status:{}, unique_id:{}, wait_count:{}-{}, unique_id:{}",
          identity_, jt_p2p_agent_error_code_message(code), unique_id_, count, offline_ids_.size(), channel);
  if (!promise_conn_)
    return;
  if (code != jt_p2p_id_offline) {
    answer_conn(code, "handle_id_online_status");
    return;
  }
  offline_ids_.insert(channel);
  if (offline_ids_.size() >= count)
    answer_conn(jt_p2p_id_offline, "handle_id_online_status");
}

void session_p2p::handle_online_subscription_dropped() {
  if (!ctx_.running_in_this_thread()) {
    ctx_.post([s = self()] { s->handle_online_subscription_dropped(); });
    return;
  }
  // A connect that has been answered does not subscribe again.
  if (is_stopping_ || !promise_conn_)
    return;
  P2P_LOG(tag::none, info, "[{}] <subscription_dropped>, subscribe_again, unique_id:{}", identity_, unique_id_);
  offline_ids_.clear();  // the regions that said offline were channels that are gone
  start_connect_inloop();
}

int session_p2p::stop_connect(const char *) {
  (void)end_callbacks();  // past the bound the callback under way ends by itself; none begins
  if (!running_)
    return jt_p2p_success;
  ctx_.post([s = self()] {
    // Not undone afterwards: later connects and mappings of this session are refused. The step is
    // posted, so the caller may return before it has run.
    s->is_stopping_ = true;
    if (s->running_)
      s->stop_connect_inloop();
  });
  return jt_p2p_success;
}

void session_p2p::stop_connect_inloop() {
  // The waiting caller is answered first. The unsubscribe follows even when no connect waits,
  // because a subscription outlasts the answer it gave.
  answer_conn(jt_p2p_app_stopped, "by_stop_connect_inloop");
  (void)router_link::current()->unsubscribe(did_, unique_id_);
}

// ---- port mapping -----------------------------------------------------------------------------

int session_p2p::start_port_mapping(const char *text) {
  if (text == nullptr)
    return jt_p2p_param_err;
  // Parsed on the caller's thread, so bad text is refused before the session is involved.
  auto root = json::parse(text);
  if (!root)
    return jt_p2p_parse_json_err;
  if (!running_)
    return jt_p2p_app_stopped;
  const std::string protocol = json::get_string(*root, "protocol");
  const int port = json::get_int(*root, "local_port");
  P2P_LOG(tag::none, info, "[{}] promise_port_map, begin_wait", identity_);
  // Read before the step is queued, to notice a stop asked for in between. If 4 is read here and
  // another thread's stop makes it 5, the step finds 5, shuts the gate it has just opened and
  // refuses the mapping.
  const uint32_t stops = stops_;
  const int ret = blocking([protocol, port, stops](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (!s->running_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    if (s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    if (s->mapping_active()) {
      // One mapping at a time: a second one waits until this one has been stopped or has failed.
      p->set_value(jt_p2p_already_success);
      return;
    }
    if (s->local_server_)
      s->stop_port_mapping_inloop();  // what a failed or ended mapping left behind
    // Opened before the stops are read (a stop counts before it shuts the gate): a stop asked for
    // since this mapping was, from any thread, ends it here or shuts the gate after this.
    s->callbacks_.open();
    if (s->stops_ != stops) {
      s->callbacks_.shut();
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    s->protocol_ = protocol;
    s->local_port_ = port;
    // From here on the caller waits for answer_port_map; each way a mapping can end has to go
    // through it.
    s->promise_port_map_ = p;
    s->start_port_mapping_inloop();
  });
  P2P_LOG(tag::none, info, "[{}] promise_port_map, end_wait, ret:{}", identity_, ret);
  return ret;
}

// Active means still waiting for its answer, or answered with success while the listener is up. A
// failed mapping may still hold its listener, but it does not block a new one.
bool session_p2p::mapping_active() const {
  return promise_port_map_ || (local_server_ && port_map_ret_ == jt_p2p_success && local_ret_ == jt_p2p_success);
}

void session_p2p::start_port_mapping_inloop() {
  // Here jt_p2p_uninitialized means not known yet. check_need_notify_promise_port_map relies on it
  // to tell a missing result from a failure.
  local_ret_ = turn_ret_ = stun_ret_ = port_map_ret_ = jt_p2p_uninitialized;
  // A mode report still queued from an earlier mapping carries the old number and is dropped.
  ++mapping_serial_;
  mapping_floor_ = next_global_unique_id();  // every path manager of this mapping gets a later id
  complex_stun_notified_ = false;
  p2p_status_.proxy = 255;
  // The range is checked before the cast to 16 bits below, which would turn 65536 into 0. Port 0
  // itself is accepted; listening_port gives the port really bound.
  if (local_port_ < 0 || local_port_ > 65535) {
    answer_port_map(jt_p2p_param_err, "by_start_port_mapping_inloop");
    return;
  }
  try {
    local_server_ = std::make_shared<local_tcp_server>(ctx_, did_, self());
  } catch (const std::exception &) {
    local_server_.reset();
  }
  if (!local_server_) {
    answer_port_map(jt_p2p_alloc_error, "by_start_port_mapping_inloop");
    return;
  }
  // A mapping that neither its listener nor its paths settle ends after a bounded wait.
  port_map_timer_.expires_after(std::chrono::milliseconds(g_port_map_timeout_ms.load()));
  port_map_timer_.async_wait([s = self()](const boost::system::error_code &ec) {
    // Cancelling the timer arrives here as an error and answers nothing.
    if (!ec)
      s->answer_port_map(jt_p2p_timeout, "by_port_map_timeout");
  });
  add_entry(turn_waiting_list_);
  add_entry(stun_waiting_list_);
  before_start_turn("start_port_mapping_inloop");
  before_start_stun("start_port_mapping_inloop");
  // Loopback only: the mapped port is reachable from this machine alone.
  local_server_->set_listen("127.0.0.1", static_cast<uint16_t>(local_port_));
  local_server_->start("start_port_mapping_inloop", 0);
}

uint16_t session_p2p::listening_port() const { return local_server_ ? local_server_->bound_port() : 0; }

int session_p2p::stop_port_mapping(const char *) {
  (void)end_callbacks();
  if (!running_)
    return jt_p2p_success;
  // Ends this mapping only: the session stays running and takes a new one.
  ctx_.post([s = self()] {
    if (s->running_)
      s->stop_port_mapping_inloop();
  });
  return jt_p2p_success;
}

void session_p2p::stop_port_mapping_inloop() {
  mapping_floor_ = UINT32_MAX;  // reports of this mapping's managers are refused from here on
  callbacks_.shut();
  // Answered while the listener and managers still exist. A mapping that has already been answered
  // is not affected.
  answer_port_map(jt_p2p_app_stopped, "by_stop_port_mapping_inloop");
  port_map_timer_.cancel();
  P2P_LOG(tag::none, info, "[{}] <stop_port_mapping_inloop>, stop_local_server", identity_);
  if (local_server_) {
    local_server_->stop_post("stop_port_mapping_inloop", true);
    local_server_.reset();
  }
  P2P_LOG(tag::none, info, "[{}] <stop_port_mapping_inloop>, stop_all_tasks", identity_);
  for (auto &[id, t] : all_tasks_) {
    if (t.net)
      t.net->stop_post("stop_port_mapping_inloop");
    if (t.turn)
      t.turn->stop_post("stop_port_mapping_inloop", true);
    if (t.stun)
      t.stun->stop_post("stop_port_mapping_inloop", true);
    t.net.reset();
    t.turn.reset();
    t.stun.reset();
  }
  P2P_LOG(tag::none, info, "[{}] <stop_port_mapping_inloop>, stop_all_turn_and_stun", identity_);
  // Both path kinds in each of their four stages. An entry may hold either manager, so both
  // pointers are tested before the list is emptied.
  for (punch_list *l : {&turn_waiting_list_, &turn_punching_list_, &turn_successed_list_, &turn_black_list_,
                        &stun_waiting_list_, &stun_punching_list_, &stun_successed_list_, &stun_black_list_}) {
    for (auto &[k, e] : *l) {
      if (e.turn)
        e.turn->stop_post("stop_port_mapping_inloop", true);
      if (e.stun)
        e.stun->stop_post("stop_port_mapping_inloop", true);
      e.turn.reset();
      e.stun.reset();
    }
    l->clear();
  }
}

int session_p2p::handle_local_tcp_server_net_status(uint32_t id, uint32_t status) {
  // Checked on the reporting thread as a quick refusal; the results themselves are changed only in
  // the posted step, on the loop.
  if (is_stopping_)
    return jt_p2p_app_stopped;
  ctx_.post([s = self(), id, status] {
    P2P_LOG(tag::none, info, "[{}] handle_local_tcp_server_net_status, err:{}, unique_id:{}", s->identity_,
            client_status_name(status), id);
    if (!s->local_server_ || s->local_server_->unique_id() != id)
      return;  // the listener of a mapping that has ended
    if (status == send_ready)
      s->local_ret_ = 0;
    else if (status == close)
      s->local_ret_ = jt_p2p_fail;
    else
      return;
    s->check_need_notify_promise_port_map();
  });
  return 0;
}

// Weighs three results. A failed listener fails the mapping at once; with the listener up, one
// working path is enough, and failure needs both paths to have failed. With the listener at 0,
// turn failed and stun unknown it waits; stun turning 0 then gives success.
void session_p2p::check_need_notify_promise_port_map() {
  if (!promise_port_map_ || local_ret_ == jt_p2p_uninitialized)
    return;
  const char *by = "by_check_need_notify_promise_port_map";
  if (local_ret_ != 0) {
    answer_port_map(local_ret_, by);
    return;
  }
  if (turn_ret_ != 0 && stun_ret_ != 0) {
    if (turn_ret_ == jt_p2p_uninitialized || stun_ret_ == jt_p2p_uninitialized)
      return;
    answer_port_map(jt_p2p_fail, by);
    return;
  }
  answer_port_map(jt_p2p_success, by);
}

// ---- status -----------------------------------------------------------------------------------

int session_p2p::agent_status(JT_P2P_STATUS *status) {
  if (!running_ || status == nullptr)
    return jt_p2p_app_stopped;
  return blocking([status](std::shared_ptr<session_p2p> s, std::shared_ptr<std::promise<int>> p) {
    if (s->is_stopping_) {
      p->set_value(jt_p2p_app_stopped);
      return;
    }
    // Kept aside because the copy overwrites it. The caller's size limits the copy, so callers
    // with a shorter record get the leading part: size 4 yields four bytes, and a size of 0 or
    // less writes nothing.
    const int32_t size = status->size;
    // Never more than the caller's record, never more than the whole record.
    const size_t n = size <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(size), sizeof(JT_P2P_STATUS));
    std::memcpy(status, &s->p2p_status_, n);
    std::memcpy(status, &size, std::min(n, sizeof size));  // the caller's size stays
    p->set_value(jt_p2p_success);
  });
}

void session_p2p::fill_regions(std::string &list, std::string &current) {
  // Regions apply to ids with '9' in third place; for others both strings stay as they were.
  if (did_.size() < 3 || did_[2] != '9')
    return;
  router_link::current()->regions(did_, list, current);
  if (!list.empty())
    std::memcpy(p2p_status_.regions_list, list.data(), std::min(list.size(), sizeof p2p_status_.regions_list));
  if (!current.empty())
    std::memcpy(p2p_status_.current_region, current.data(),
                std::min(current.size(), sizeof p2p_status_.current_region));
}

void session_p2p::fill_status(bool is_turn, uint16_t support, uint16_t find) {
  p2p_status_.proxy = is_turn ? 1 : 0;
  p2p_status_.support = convert_dev_protocol_to_wz_protocol(support);
  p2p_status_.find = convert_dev_protocol_to_wz_protocol(find);
  p2p_status_.app = convert_string_to_wz_protocol(protocol_);
  // Not used further: fill_regions is called for what it writes into p2p_status_.
  std::string list, current;
  fill_regions(list, current);
}

// The application hears of the mode in a step of its own on the session's thread, once the step
// that found the path has finished: whatever the callback calls (a stop, the session's destroy)
// meets a session in one piece. A step whose mapping a stop has ended, or that a new one has
// replaced, reports nothing.
void session_p2p::handle_p2p_mode(uint16_t port, uint8_t is_turn, const std::string &) {
  if (port == 0 || callback_ == nullptr)
    return;
  // Shared with the posted step, so the character pointers in the record stay valid while the
  // callback runs. The application must copy the text to keep it.
  auto list = std::make_shared<std::string>(), current = std::make_shared<std::string>();
  fill_regions(*list, *current);
  // The mapping number is taken now and compared when the step runs, as a new mapping may have
  // begun in between.
  ctx_.post([s = self(), port, is_turn, list, current, mapping = mapping_serial_] {
    if (s->is_stopping_ || mapping != s->mapping_serial_)
      return;
    // Held until the step ends, which is what end_callbacks waits for. Without a pass the gate is
    // shut and the report is dropped.
    const auto pass = s->callbacks_.enter();
    if (!pass)
      return;
    p2p_session_callback rec{};
    rec.ctx = s->user_value_;
    rec.user = s->user_data_;
    rec.is_turn = is_turn;
    rec.port = port;
    // Empty text leaves the pointer null, not an empty string.
    if (!list->empty())
      rec.region_list = list->c_str();
    if (!current->empty())
      rec.current_region = current->c_str();
    // An exception from the application is logged and stops here, so it does not unwind into the
    // loop that other work depends on.
    try {
      s->callback_(&rec);
    } catch (...) {
      P2P_LOG(tag::none, err, "[{}] <handle_p2p_mode>, callback_threw", s->identity_);
    }
  });
}

}  // namespace wz_p2p_v1
