/*
 * Gives an object its log identity and runs its life cycle on the thread of its I/O context. start
 * posts do_start, which sets the status to connecting and calls start_in_loop, at once or after a
 * delay. A stop sets stopped_, which nothing here clears, so a stopped object cannot be started
 * again. Posted work holds a shared pointer, so the object must be owned by one and lives until
 * that work has run.
 */
#include "v1/common/client_base.h"

#include <cassert>
#include <future>

#include "shared/log.h"

namespace wz_p2p_v1 {

namespace {
std::atomic<uint32_t> global_unique_id{1};
}

uint32_t next_global_unique_id() { return global_unique_id.fetch_add(1); }

const char *client_status_name(uint32_t s) {
  switch (s) {
    case uninitialized: return "uninitialized";
    case connecting: return "connecting";
    case success: return "success";
    case send_ready: return "send_ready";
    case close: return "close";
    default: return "unknown";
  }
}

client_base::client_base(io_context &ctx, const std::string &did, const std::string &type_name,
                         std::weak_ptr<client_base> owner, uint32_t unique_id, bool log_enabled)
    : unique_id_(next_global_unique_id()),
      ctx_(ctx),
      log_enabled_(log_enabled),
      did_(did),
      type_name_(type_name),
      owner_(std::move(owner)) {
  // A given id replaces the one drawn from the counter, which is spent all the same. The identity
  // is built afterwards so that it shows the final id.
  if (unique_id != 0)
    unique_id_ = unique_id;
  build_identity();
  if (log_enabled_)
    P2P_LOG(tag::none, info, "[{}] create", identity_);
}

client_base::~client_base() {
  if (log_enabled_)
    P2P_LOG(tag::none, info, "[{}] destroy", identity_);
}

void client_base::build_identity() {
  identity_ = fmt::format("this:{}, did:{}, type:{}, unique_id:{}", static_cast<const void *>(this), did_,
                          type_name_, unique_id_);
  if (!msg_.empty())
    identity_ += ", " + msg_;
}

void client_base::set_msg(const std::string &msg) {
  if (msg.empty() || msg == "empty")
    return;
  msg_ = msg;
  build_identity();
}

net_base::~net_base() { delay_timer_.reset(); }

void net_base::start(const char *msg, uint32_t delay_start_ms) {
  assert(msg);
  if (log_enabled_)
    P2P_LOG(tag::none, info, "[{}], <start>, msg:{}, delay_start:{}, log_ip:{}", identity_, msg ? msg : "",
            delay_start_ms, log_ip);
  ctx_.post([self = self(), delay_start_ms] { self->do_start(delay_start_ms); });
}

void net_base::do_start(uint32_t delay_start_ms) {
  if (stopped_ || running_)
    return;
  running_ = true;
  if (delay_start_ms == 0) {
    process_net_status(connecting);
    start_in_loop();  // also after a failed status, as the derived classes expect
    return;
  }
  delay_pending_ = true;
  delay_timer_ = std::make_unique<boost::asio::steady_timer>(ctx_.ctx);
  delay_timer_->expires_after(std::chrono::milliseconds(delay_start_ms));
  // A cancelled wait ends here too. The check of running_, not the error code, decides whether the
  // start still happens.
  delay_timer_->async_wait([self = self()](const boost::system::error_code &) {
    self->delay_pending_ = false;
    if (!self->running_)
      return;
    self->process_net_status(connecting);
    self->start_in_loop();
  });
}

void net_base::stop_here() {
  stopped_ = true;
  // Tests and clears in one step, so the close handling below runs for one stop only. A repeated
  // stop also takes this branch, so stop_unstarted_in_loop must bear being called again, even
  // after stop_in_loop.
  if (!running_.exchange(false)) {
    stop_unstarted_in_loop();
    return;
  }
  if (delay_pending_) {
    delay_pending_ = false;
    if (delay_timer_)
      delay_timer_->cancel();
  }
  // Called directly because process_net_status does nothing once running_ is false. status_
  // therefore keeps its last value: a stopped object can still report success.
  handle_net_status(close);
  stop_in_loop();
}

void net_base::stop(const char *msg, boost::system::error_code ec, int ret, bool call_by_outside) {
  assert(msg);
  if (log_enabled_) {
    if (ec)
      P2P_LOG(tag::none, info, "[{}], <stop>, msg:{}, ec:{}, ret:{}, running:{}, call_by_outside:{}", identity_,
              msg ? msg : "", ec.message(), ret, running_.load(), call_by_outside);
    else
      P2P_LOG(tag::none, info, "[{}], <stop>, msg:{}, ec:null, ret:{}, running:{}, call_by_outside:{}", identity_,
              msg ? msg : "", ret, running_.load(), call_by_outside);
  }
  // Waiting on this thread for work posted to it would never end, so the stop runs inline.
  if (ctx_.running_in_this_thread()) {
    stop_here();
    return;
  }
  // Shared, because await can give up before the posted work has run.
  auto taken = std::make_shared<std::promise<void>>();
  auto fut = taken->get_future();
  ctx_.post([self = self(), taken] {
    self->stopped_ = true;
    if (!self->running_.exchange(false)) {
      taken->set_value();
      self->stop_unstarted_in_loop();
      return;
    }
    // Released before the close handling, so the waiting thread is not held up by what the
    // handlers do.
    taken->set_value();
    self->handle_net_status(close);
    self->stop_in_loop();
  });
  if (!ctx_.await(fut)) {  // no thread runs the loop (the library was ended): stopped without it
    stopped_ = true;
    running_ = false;
  }
}

void net_base::stop_post(const char *msg, bool call_by_outside) {
  assert(msg);
  if (log_enabled_)
    P2P_LOG(tag::none, info, "[{}], <stop>, msg:{}, ec:null, running:{}, call_by_outside:{}", identity_,
            msg ? msg : "", running_.load(), call_by_outside);
  ctx_.post([self = self()] { self->stop_here(); });
}

int net_base::process_net_status(uint32_t status) {
  if (!running_ || status == status_)
    return 0;
  status_ = status;
  const int rc = handle_net_status(status);
  if (log_enabled_)
    P2P_LOG(tag::none, info, "[{}] <process_net_status>, status:{}, <handle_net_status> err:{}", identity_,
            client_status_name(status), rc);
  if (rc != 0) {
    // On the object's thread this stop runs inline, so the object is already stopped when the
    // non-zero result is returned; start_session leaves at once on it.
    stop("process_status_err", {}, 0, true);
    return rc;
  }
  return 0;
}

}  // namespace wz_p2p_v1
