/*
 * Reaches a device through relay servers by racing them and keeping the first that connects. The
 * IoT manager is asked for a server list, each host is resolved in turn, and one session per
 * resolved address is started at staggered intervals; the first to report success becomes the
 * winner and carries the application's data. Public entry points post their work to one
 * io_service, where the steps run, while is_running_ is cleared at once by stop so that steps
 * still to come give up. The candidate and session lists share one index, and cursor_ walks first
 * the servers and then the candidates. Failure goes to either a local connection or a device
 * session, whichever the manager was built for, and has to be reported before stop.
 */
#include "v0/turn/client_manager_turn.h"

#include <fmt/format.h>

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/local/local_tcp_session_turn.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "v0/turn/session_turn.h"

namespace wz_p2p {

namespace {

// Numbers the calls handed to timeout_log, so that each add can be paired with its remove. All
// managers share it, hence the atomic.
std::atomic<uint32_t> g_client_manager_turn_calls{0};

uint32_t next_seq() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1);
}

io_service& pool_service() { return io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service(); }

}  // namespace

client_manager_turn::client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                                         const std::string& app_protocol,
                                         const std::shared_ptr<local_tcp_session_turn>& connection)
    : client_manager_turn(id, iot, app_protocol, connection, pool_service()) {}

client_manager_turn::client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                                         const std::string& app_protocol,
                                         const std::shared_ptr<p2p_session_base>& session)
    : client_manager_turn(id, iot, app_protocol, session, pool_service()) {}

client_manager_turn::client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                                         const std::string& app_protocol,
                                         const std::shared_ptr<local_tcp_session_turn>& connection,
                                         io_service& service)
    : client_manager_turn(id, iot, app_protocol, connection, {}, false, service) {}

client_manager_turn::client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                                         const std::string& app_protocol,
                                         const std::shared_ptr<p2p_session_base>& session, io_service& service)
    : client_manager_turn(id, iot, app_protocol, {}, session, true, service) {}

// by_session_ records which kind of owner was given. The pointers themselves cannot tell later,
// because both are weak and the owner may have gone by then.
client_manager_turn::client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                                         const std::string& app_protocol,
                                         std::weak_ptr<local_tcp_session_turn> connection,
                                         std::weak_ptr<p2p_session_base> session, bool by_session,
                                         io_service& service)
    : seq_(next_seq()),
      local_session_(std::move(connection)),
      p2p_session_(std::move(session)),
      iot_manager_(iot),
      by_session_(by_session),
      io_service_(service),
      resolver_(service.context()),
      timer_(service.context()),
      id_(id),
      app_protocol_(app_protocol),
      start_time_(std::chrono::steady_clock::now()) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_turn> create", prefix());
}

client_manager_turn::~client_manager_turn() { P2P_LOG0(tag::v0, info, "{} <client_manager_turn> destroy", prefix()); }

std::string client_manager_turn::prefix() const { return log_prefix(this, id_, type_); }

uint32_t client_manager_turn::elapsed_ms() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_).count());
}

// The manager must already be owned by a shared_ptr, since the posted call holds a reference to
// keep it alive.
void client_manager_turn::start() {
  is_running_ = true;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_turn_calls, "start", __LINE__, [self] { self->start_in_loop(); });
}

// A manager for a local connection asks for servers immediately. One for a device session first
// waits the number of milliseconds the IoT manager gives, which leaves the punch a head start;
// without an IoT manager the wait is 0.
void client_manager_turn::start_in_loop() {
  if (!by_session_) return start_get_turn_server_addr();
  const unsigned t = iot_manager_ ? iot_manager_->turn_after_punch_timer(id_) : 0;
  P2P_LOG0(tag::v0, info, "{} <client_manager_turn> start_punch_time_from_iot:{}", prefix(), t);
  timer_pending_ = true;
  timer_.expires_after(std::chrono::milliseconds(t));
  timer_waiting_ = true;
  auto self = shared_from_this();
  // The error code can be ignored: stop clears is_running_ before the timer is cancelled, so a
  // cancelled wait ends at the check in start_get_turn_server_addr.
  timer_.async_wait([self](const boost::system::error_code&) {
    const uint32_t id = ++g_client_manager_turn_calls;
    timeout_log::instance().add(id, "client_manager_turn::start", __LINE__, self.get());
    self->timer_waiting_ = false;
    self->start_get_turn_server_addr();
    timeout_log::instance().remove(id, "client_manager_turn::start", __LINE__);
  });
}

void client_manager_turn::start_get_turn_server_addr() {
  timer_pending_ = false;
  if (!is_running_) return;
  const int r = iot_manager_ ? iot_manager_->get_turn_server_addr(shared_from_this(), id_) : jt_p2p_param_err;
  if (r != 0) {
    P2P_LOG0(tag::v0, err, "{} <get_turn_server_addr> call failed:{}", prefix(), jt_p2p_agent_error_code_message(r));
    // Must come before stop, which clears is_running_ and so turns report_failure into a no-op;
    // the owner would never hear of the failure.
    report_failure();
    stop(CALL_BY_GET_TURN_ADDR_FAIL);
  }
}

void client_manager_turn::handle_iot_response(iot_turn::TurnInfo&& info) {
  auto self = shared_from_this();
  // Held through a shared_ptr so that copying the posted call does not copy the message.
  auto held = std::make_shared<iot_turn::TurnInfo>(std::move(info));
  post_call(io_service_, self, g_client_manager_turn_calls, "handle_iot_response", __LINE__,
            [self, held] { self->handle_iot_response_in_loop(*held); });
}

void client_manager_turn::handle_iot_response_in_loop(iot_turn::TurnInfo& m) {
  if (!is_running_) {
    P2P_LOG0(tag::v0, err, "{} <dispatch_msg> is_running_:false", prefix());
    return;
  }
  // One answer per request: a repeated one would restart addresses already racing.
  if (!servers_.empty()) return;
  if (m.server_list_size() == 0) {
    P2P_LOG0(tag::v0, err, "{} turn_server_info empty", prefix());
    report_failure();
    stop(CALL_BY_TURN_SERVER_LIST_EMPTY);
    return;
  }
  for (const auto& s : m.server_list()) servers_.push_back({s.ip(), s.port(), s.time()});
  report_log_ = m.report_log();
  // Times in the record count from the server list's arrival, not from the manager's creation, so
  // the wait for the punch is not included.
  start_time_ = std::chrono::steady_clock::now();
  uuid_ = m.uuid();
  P2P_LOG0(tag::v0, info, "{} <handle_iot_response>", prefix());
  add_step("recv <ServerList>", elapsed_ms());
  start_resolve();
}

// Resolves one host per call and is called again from its own handler. A host that fails is
// skipped, and every address of a host that succeeds becomes a candidate. With two hosts, where
// the first gives two addresses and the second fails, the third call finds cursor_ at 2, two
// candidates and nothing left to resolve, and starts the race.
void client_manager_turn::start_resolve() {
  if (!is_running_) return;
  if (cursor_ < servers_.size()) {
    const server_info s = servers_[cursor_++];
    resolving_ = true;
    auto self = shared_from_this();
    resolver_.async_resolve(s.ip, std::to_string(s.port),
                            [self, s](const boost::system::error_code& ec,
                                      boost::asio::ip::tcp::resolver::results_type results) {
                              self->resolving_ = false;
                              if (!self->is_running_) return;
                              if (!ec)
                                for (const auto& r : results)
                                  self->candidates_.push_back(
                                      {r.endpoint(), wait_pair, self->elapsed_ms(), 0, s.interval});
                              self->start_resolve();
                            });
    return;
  }
  if (candidates_.empty()) {
    P2P_LOG0(tag::v0, err, "{} no relay address resolved", prefix());
    report_failure();
    stop(CALL_BY_TURN_ERROR);
    return;
  }
  // From here on cursor_ counts candidates instead of servers.
  cursor_ = 0;
  for (auto& s : sessions_) s.reset();
  // Sized once for all candidates, so a session's index_ finds its own entry in both lists.
  sessions_.resize(candidates_.size());
  start_one_by_one();
}

// Starts one session per call and sets the timer for the next, using the interval of the candidate
// just started. With intervals 2 and 3, the second session starts two units after the first, and
// the 3 is not used because nothing follows. Earlier sessions keep running meanwhile.
void client_manager_turn::start_one_by_one() {
  timer_pending_ = false;
  if (!is_running_ || cursor_ >= candidates_.size()) return;
  const uint32_t c = cursor_;
  const uint32_t e = elapsed_ms();
  std::shared_ptr<session_turn> s;
  if (by_session_)
    s = std::make_shared<session_turn>(id_, io_service_, shared_from_this(), p2p_session_, uuid_, app_protocol_);
  else
    s = std::make_shared<session_turn>(id_, io_service_, shared_from_this(), local_session_, uuid_, app_protocol_);
  candidates_[c].start_time = e;
  sessions_[c] = s;
  // Index and address are set before start, because the session's reports are matched to its
  // candidate by this index.
  s->index_ = c;
  s->set_ip_and_port(candidates_[c].endpoint);
  s->start();
  ++started_;
  cursor_ = c + 1;
  if (cursor_ < candidates_.size()) {
    timer_pending_ = true;
    timer_.expires_after(interval_unit_ * candidates_[c].interval);
    timer_waiting_ = true;
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code&) {
      const uint32_t id = ++g_client_manager_turn_calls;
      timeout_log::instance().add(id, "client_manager_turn::start_one_by_one", __LINE__, self.get());
      self->timer_waiting_ = false;
      self->start_one_by_one();
      timeout_log::instance().remove(id, "client_manager_turn::start_one_by_one", __LINE__);
    });
  }
  P2P_LOG0(tag::v0, info, "{} <start_one_by_one>", prefix());
  add_step("start_one_by_one", e);
}

void client_manager_turn::notify_pair(unsigned index) {
  if (index >= candidates_.size()) return;
  auto& c = candidates_[index];
  c.state = wait_syn_ack;
  // Overwritten if a SynAck follows, so end_time holds the latest step the candidate reached.
  c.end_time = elapsed_ms();
  P2P_LOG0(tag::v0, info, "{} <notify_pair> {}", prefix(), c.endpoint.address().to_string());
}

// Only the first SynAck counts; once a candidate has that state, later ones are ignored.
void client_manager_turn::notify_syn_ack(unsigned index) {
  for (const auto& c : candidates_)
    if (c.state == recv_syn_ack) return;
  if (index >= candidates_.size()) return;
  auto& c = candidates_[index];
  c.state = recv_syn_ack;
  c.end_time = elapsed_ms();
  P2P_LOG0(tag::v0, info, "{} <notify_syn_ack> {}", prefix(), c.endpoint.address().to_string());
  if (log_reported_) return;
  // Also keeps stop_in_loop from handing on a second record, marked as failed, when the manager is
  // stopped later.
  log_reported_ = true;
  add_step("recv <SynAck>", elapsed_ms());
  hand_on_record(true);
}

// The result tells the session where it stands: 0 makes it the winner, jt_p2p_already_success
// means another was faster, and jt_p2p_app_stopped means the race is over.
int client_manager_turn::connect_notify(bool success, std::shared_ptr<session_turn>&& session) {
  if (!is_running_) return jt_p2p_app_stopped;
  if (winner_) return jt_p2p_already_success;
  if (!success) {
    // Every session reports at most one failure: when all have failed, nothing can win.
    if (++failed_ >= candidates_.size()) {
      P2P_LOG0(tag::v0, err, "{} every relay failed", prefix());
      report_failure();
      stop(CALL_BY_TURN_ERROR);
    }
    return jt_p2p_fail;
  }
  P2P_LOG0(tag::v0, info, "{} <connect_notify> index:{} is success", log_prefix(session.get(), id_, session->type_),
           session->index_);
  winner_ = std::move(session);
  // Moves the cursor past the end, so a start timer still pending finds no candidate left to
  // start.
  cursor_ = static_cast<uint32_t>(candidates_.size());
  return 0;
}

// Tells the owner at most once, and only while the manager is running. A device session also gets
// seq_, which names the manager the failure comes from; a local connection is simply stopped.
void client_manager_turn::report_failure() {
  if (failure_reported_ || !is_running_) return;
  failure_reported_ = true;
  if (by_session_) {
    if (auto s = p2p_session_.lock()) s->map_notify(jt_p2p_turn_error, CALL_BY_TURN, map_info{}, seq_);
  } else if (auto local = local_session_.lock()) {
    local->stop(CALL_BY_TURN_ERROR);
  }
}

// Takes all buffers from the caller. A result of 0 says only that they were posted, since whether
// there is a winner is checked later on the I/O thread.
int client_manager_turn::send_from_outside(std::queue<buffer>& data) {
  if (!is_running_) return jt_p2p_fail;
  auto held = std::make_shared<std::queue<buffer>>(std::move(data));
  // A moved-from queue has no guaranteed content, so it is emptied explicitly for the caller.
  data = std::queue<buffer>();
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_turn_calls, "send_from_outside", __LINE__, [self, held] {
    if (self->winner_) self->winner_->send_queue(std::move(*held));  // no winner yet: dropped
  });
  return 0;
}

// The flag is cleared in the caller's thread so that work already posted sees it; the teardown
// itself is posted. Repeated calls are harmless, as stop_in_loop runs its body once.
void client_manager_turn::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_turn> stop {}", prefix(), call_by_name(reason));
  is_running_ = false;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_turn_calls, "stop", __LINE__, [self, reason] { self->stop_in_loop(reason); });
}

void client_manager_turn::stop_in_loop(unsigned reason) {
  if (stopping_) return;
  stopping_ = true;
  // Withdraws the request first, so that no answer is delivered to a manager being torn down.
  if (iot_manager_) iot_manager_->remove_session_turn(seq_, id_);
  if (resolving_) resolver_.cancel();
  if (timer_pending_ && timer_waiting_) {
    timer_.cancel();
    timer_waiting_ = false;
  }
  // The application's bytes already queued still reach the device before the relay closes.
  if (winner_) winner_->stop_after_send();
  // No SynAck was recorded, so the record is closed here with an entry that spans the whole
  // attempt and names the reason for stopping.
  if (!log_reported_) {
    log_reported_ = true;
    Json::Value e(Json::objectValue);
    e["start_time"] = 0u;
    e["end_time"] = elapsed_ms();
    e["state"] = fmt::format("call <stop>:{}", call_by_name(reason));
    e["this"] = fmt::format("{}", static_cast<const void*>(this));
    log_.append(e);
    hand_on_record(false);
  }
  // The winner is left out because it is already closing by itself once its queued data has gone.
  for (auto& s : sessions_)
    if (s && s != winner_) s->stop();
  sessions_.clear();
  // Sends posted but not yet run find no winner after this and drop their data.
  winner_.reset();
}

// Records a moment, so there is no end_time.
void client_manager_turn::add_step(const char* state, uint32_t at) {
  Json::Value e(Json::objectValue);
  e["start_time"] = at;
  e["state"] = state;
  e["this"] = fmt::format("{}", static_cast<const void*>(this));
  log_.append(e);
}

void client_manager_turn::serialize_log(Json::Value& array) const {
  for (const auto& c : candidates_) {
    Json::Value o(Json::objectValue);
    if (c.start_time != 0) o["start_time"] = c.start_time;
    // Stays 0 until notify_pair or notify_syn_ack sets it, so a candidate that got no answer shows
    // no end.
    if (c.end_time != 0) o["end_time"] = c.end_time;
    o["turn_ip"] = c.endpoint.address().to_string();
    o["state"] = candidate_state_name(c.state);
    array.append(o);
  }
}

// Appends the candidates to log_ itself, so a second call would list them twice; both callers
// guard against that with log_reported_. The record is sent only for a device session, and only if
// the server asked for it in its answer.
void client_manager_turn::hand_on_record(bool success) {
  serialize_log(log_);
  Json::StreamWriterBuilder b;
  iot_turn::ReportLog r;
  r.set_uuid(uuid_);
  r.set_success(success);
  r.set_log(Json::writeString(b, log_));
  r.set_iotid(id_);
  if (by_session_ && report_log_ && iot_manager_) iot_manager_->report_turn_log(std::move(r), id_);
}

}  // namespace wz_p2p
