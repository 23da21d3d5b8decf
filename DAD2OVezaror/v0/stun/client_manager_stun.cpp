/*
 * Runs one punch attempt for a mapping by turning calls from outside into work on the I/O thread,
 * where session_stun_ is made, used and dropped. start() binds the punch session and asks the IoT
 * side for a punch from that port; the first PunchRep starts the session, and later CandReps add
 * hosts to it. The channel calls check running_ on the caller's thread and session_stun_ again
 * once posted, because a stop can come between the two. Each posted call holds a shared pointer to
 * the manager, so the manager must itself be owned by one.
 */
#include "v0/stun/client_manager_stun.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "v0/stun/session_stun.h"

namespace wz_p2p {

namespace {

// Incremented before use, so the first manager gets 1; the punch session uses 0 for having no
// manager.
std::atomic<uint32_t> g_seq{0};
std::atomic<uint32_t> g_client_manager_stun_calls{0};

}  // namespace

client_manager_stun::client_manager_stun(std::string id, std::shared_ptr<iot_stun_service> iot_manager,
                                         std::string protocol, const std::shared_ptr<p2p_session_base>& session)
    : client_manager_stun(std::move(id), std::move(iot_manager), std::move(protocol), session,
                          io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

client_manager_stun::client_manager_stun(std::string id, std::shared_ptr<iot_stun_service> iot_manager,
                                         std::string protocol, const std::shared_ptr<p2p_session_base>& session,
                                         io_service& service)
    : seq_(++g_seq),
      session_(session),
      iot_manager_(std::move(iot_manager)),
      io_service_(service),
      id_(std::move(id)),
      protocol_(std::move(protocol)),
      ptcp_factory_(default_ptcp_factory()) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_stun> create", prefix());
}

client_manager_stun::~client_manager_stun() { P2P_LOG0(tag::v0, info, "{} <client_manager_stun> destroy", prefix()); }

std::string client_manager_stun::prefix() const { return log_prefix(this, id_, type_); }

void client_manager_stun::start() {
  // Set before the work is posted, so channel calls are accepted from here on, even while the
  // punch session is still to be made.
  running_ = true;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_stun_calls, "start", __LINE__, [self] { self->start_in_loop(); });
}

void client_manager_stun::start_in_loop() {
  session_stun_ = std::make_shared<session_stun>(id_, io_service_, shared_from_this(), iot_manager_, session_, protocol_);
  session_stun_->set_ptcp_factory(ptcp_factory_);
  // Port 0 means the bind failed. Any other port goes into the request, so the punch is asked for
  // the socket that will send.
  const uint16_t p = session_stun_->sync_bind_first();
  if (p != 0) {
    P2P_LOG0(tag::v0, info, "{} <sync_bind_first> success", prefix());
    if (iot_manager_) (void)iot_manager_->get_stun_server_addr(shared_from_this(), std::string(id_), p);
    return;
  }
  P2P_LOG0(tag::v0, err, "{} <sync_bind_first> error", prefix());
  // This path can never answer: say so, rather than leave the mapping waiting on it.
  if (auto s = session_.lock()) s->map_notify(jt_p2p_fail, CALL_BY_STUN, map_info{}, seq_);
}

void client_manager_stun::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_stun> stop {}", prefix(), call_by_name(reason));
  // New channel calls are refused at once, while the teardown waits for its turn on the I/O
  // thread.
  running_ = false;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_stun_calls, "stop", __LINE__, [self, reason] {
    // The request is withdrawn before the session goes. A reply that is already posted then finds
    // session_stun_ null and is only logged.
    if (self->iot_manager_) self->iot_manager_->remove_session_stun(self->seq_, std::string(self->id_));
    if (self->session_stun_) self->session_stun_->stop(reason);
    self->session_stun_.reset();
  });
}

void client_manager_stun::handle_iot_response(iot_punch::PunchRep&& rep) {
  auto self = shared_from_this();
  // Kept in shared storage, so copies of the lambda share one message instead of duplicating it.
  auto held = std::make_shared<iot_punch::PunchRep>(std::move(rep));
  post_call(io_service_, self, g_client_manager_stun_calls, "handle_iot_response", __LINE__, [self, held] {
    if (!self->session_stun_) {
      P2P_LOG0(tag::v0, err, "{} session_stun is null", self->prefix());
      return;
    }
    // Only the first PunchRep counts; a second would queue its hosts and start the running session
    // again.
    if (self->punch_rep_received_) {
      P2P_LOG0(tag::v0, warn, "{} recv PunchRep again, ignore", self->prefix());
      return;
    }
    self->punch_rep_received_ = true;
    self->session_stun_->set_response(std::move(*held));
    self->session_stun_->start();
  });
}

void client_manager_stun::handle_iot_response(iot_punch::CandRep&& rep) {
  auto self = shared_from_this();
  auto held = std::make_shared<iot_punch::CandRep>(std::move(rep));
  post_call(io_service_, self, g_client_manager_stun_calls, "handle_iot_response", __LINE__, [self, held] {
    if (!self->session_stun_) {
      P2P_LOG0(tag::v0, err, "{} session_stun is null", self->prefix());
      return;
    }
    // A CandRep only extends a punch that a PunchRep has set up. One that comes earlier is
    // dropped, not kept for later.
    if (!self->punch_rep_received_) {
      P2P_LOG0(tag::v0, warn, "{} recv CandRep first, ignore", self->prefix());
      return;
    }
    self->session_stun_->add_response(std::move(*held));
  });
}

int client_manager_stun::channel_connect_from_outside(std::shared_ptr<channel_end> connection) {
  if (!running_) return jt_p2p_fail;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_stun_calls, "channel_connect_from_outside", __LINE__,
            [self, connection = std::move(connection)]() mutable {
              if (self->session_stun_) (void)self->session_stun_->channel_connect_in_loop(std::move(connection));
            });
  // 0 says the call was posted, not that the channel opened; the result of the in-loop call is
  // discarded.
  return 0;
}

int client_manager_stun::channel_send_from_outside(std::queue<buffer>& buffers, uint32_t conn_id) {
  if (!running_) return jt_p2p_fail;
  auto self = shared_from_this();
  auto held = std::make_shared<std::queue<buffer>>(std::move(buffers));
  // A moved-from queue is valid but its content is unspecified, so it is emptied explicitly for
  // the caller.
  buffers = {};
  post_call(io_service_, self, g_client_manager_stun_calls, "channel_send_from_outside", __LINE__, [self, held, conn_id] {
    if (self->session_stun_) (void)self->session_stun_->channel_send_in_loop(std::move(*held), conn_id);
  });
  return 0;
}

int client_manager_stun::channel_close_from_outside(unsigned, uint32_t conn_id) {
  if (!running_) return jt_p2p_fail;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_stun_calls, "channel_close_from_outside", __LINE__, [self, conn_id] {
    if (self->session_stun_) (void)self->session_stun_->channel_close_in_loop(conn_id);
  });
  return 0;
}

}  // namespace wz_p2p
