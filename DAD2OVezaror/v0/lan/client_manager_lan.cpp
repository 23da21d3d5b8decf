/*
 * Races TCP connections to every resolved endpoint and carries the application's bytes over the
 * first that reports ready. start posts start_resolve, which runs again after each lookup until
 * the addresses are used up; start_all then creates one session_lan per endpoint, and each learns
 * from connect_notify's return value whether it won. start, send_from_outside and stop post their
 * work to the I/O service, where the resolver, the sessions and winner_ are used. The addresses
 * must be set before start.
 */
#include "v0/lan/client_manager_lan.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/session_lan.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_client_manager_lan_calls{0};
}

client_manager_lan::client_manager_lan(std::string id, const std::shared_ptr<local_tcp_session_lan>& owner)
    : client_manager_lan(std::move(id), owner,
                         io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

client_manager_lan::client_manager_lan(std::string id, const std::shared_ptr<local_tcp_session_lan>& owner,
                                       io_service& service)
    : owner_(owner), io_service_(service), resolver_(service.context()), id_(std::move(id)) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_lan> create", prefix());
}

client_manager_lan::~client_manager_lan() { P2P_LOG0(tag::v0, info, "{} <client_manager_lan> destroy", prefix()); }

std::string client_manager_lan::prefix() const { return log_prefix(this, id_, type_); }

void client_manager_lan::set_ip_and_port(const std::vector<_ip_addr_info_>& addresses) {
  if (&addresses != &addresses_) addresses_ = addresses;
}

void client_manager_lan::start() {
  running_ = true;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_lan_calls, "start", __LINE__, [self] { self->start_resolve(); });
}

void client_manager_lan::start_resolve() {
  if (!running_) return;
  if (next_address_ < addresses_.size()) {
    // The index moves on before the lookup begins, so with two addresses the passes see 0, 1 and
    // then 2, which equals the size and leads on to connecting.
    const auto a = addresses_[next_address_++];
    resolving_ = true;
    auto self = shared_from_this();
    resolver_.async_resolve(a.ip, std::to_string(a.port),
                            [self](const boost::system::error_code& ec,
                                   boost::asio::ip::tcp::resolver::results_type results) {
                              self->resolving_ = false;
                              // A failed lookup adds no endpoint and the walk continues with the
                              // next address; one that succeeds may add several.
                              if (!ec)
                                for (const auto& r : results) self->endpoints_.push_back(r.endpoint());
                              self->start_resolve();
                            });
    return;
  }
  if (endpoints_.empty()) return;
  next_address_ = 0;
  sessions_.clear();
  sessions_.resize(endpoints_.size());
  start_all();
}

void client_manager_lan::start_all() {
  if (!running_ || endpoints_.empty()) return;
  endpoint_count_ = endpoints_.size();
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    auto s = std::make_shared<session_lan>(id_, io_service_, shared_from_this(), owner_);
    if (i >= sessions_.size()) sessions_.resize(i + 1);
    sessions_[i] = s;
    // Set before the session starts, because connect_notify copies it into winner_index_.
    s->index_ = static_cast<uint32_t>(i);
    s->set_ip_and_port(endpoints_[i]);
    s->start();
  }
}

int client_manager_lan::connect_notify(bool ready, std::shared_ptr<session_lan> s) {
  if (!running_) return jt_p2p_app_stopped;
  // Tested before ready, so once a winner exists a late failure and a late success get the same
  // answer.
  if (winner_) return jt_p2p_already_success;
  if (!ready) return jt_p2p_fail;
  P2P_LOG0(tag::v0, info, "{} <connect_notify> index:{} is success", log_prefix(s.get(), id_, s->type_), s->index_);
  winner_index_ = static_cast<int>(s->index_);
  winner_ = std::move(s);
  return 0;
}

int client_manager_lan::send_from_outside(std::queue<buffer>& q) {
  if (!running_) return jt_p2p_fail;
  // The shared holder lets a copyable lambda own the buffers. The caller's queue is then replaced,
  // since a moved-from queue has unspecified contents.
  auto held = std::make_shared<std::queue<buffer>>(std::move(q));
  q = std::queue<buffer>();
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_lan_calls, "send_from_outside", __LINE__, [self, held] {
    if (self->winner_) self->winner_->send_queue(std::move(*held));  // no winner yet: dropped
  });
  return 0;
}

void client_manager_lan::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_lan> stop {}", prefix(), call_by_name(reason));
  // Cleared before the post, so a start_resolve or connect_notify that runs ahead of the posted
  // cleanup already gives up.
  running_.exchange(false);
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_lan_calls, "stop", __LINE__, [self] {
    if (self->resolving_) self->resolver_.cancel();
    if (self->winner_) self->winner_->stop();
    // The winner is in sessions_ too and was stopped above, so it is skipped here.
    for (auto& s : self->sessions_)
      if (s && s != self->winner_) s->stop();
    self->sessions_.clear();
    self->winner_.reset();
  });
}

}  // namespace wz_p2p
