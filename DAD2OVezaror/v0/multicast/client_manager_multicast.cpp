/*
 * Runs a LAN search over every chosen IPv4 interface, with one multicast_session per slot; the
 * endpoint, subnet, failure and timer vectors share that slot index. Searches go straight to the
 * sessions that are ready and are filed when some are not, and connect_notify hands the filed ones
 * to a session once it reports ready. A failure report puts a new session in the slot and starts
 * it after a delay. Slots and filed searches are touched on the I/O thread, while atomics carry
 * the running flag and the counts to other threads. The object must be owned by a shared_ptr
 * before start().
 */
#include "v0/multicast/client_manager_multicast.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <thread>

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_client_manager_multicast_calls{0};
constexpr unsigned kMaxBackoffTicks = 60;
}  // namespace

std::vector<local_interface> local_ipv4_interfaces() {
  std::vector<local_interface> out;
  ifaddrs* list = nullptr;
  // A failed query looks the same to the caller as a machine without usable interfaces: an empty
  // list.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    uint32_t mask = ntohl(m->sin_addr.s_addr), prefix = 0;
    while (mask & 0x80000000u) {
      ++prefix;
      mask <<= 1;
    }
    out.push_back({boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), prefix});
  }
  freeifaddrs(list);
  return out;
}

client_manager_multicast::client_manager_multicast()
    : client_manager_multicast(io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

client_manager_multicast::client_manager_multicast(io_service& service) : io_service_(service) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_multicast> create", prefix());
}

client_manager_multicast::~client_manager_multicast() {
  P2P_LOG0(tag::v0, info, "{} <client_manager_multicast> destroy", prefix());
}

std::string client_manager_multicast::prefix() const { return log_prefix(this, id_, type_); }

void client_manager_multicast::run(std::function<void()> f, const char* name) {
  // On the I/O thread the work is done before run() returns; from other threads it is queued. The
  // callers' lambdas capture self, so the manager outlives queued work.
  if (io_service_.running_in_this_thread()) return f();
  post_call(io_service_, shared_from_this(), g_client_manager_multicast_calls, name, __LINE__, std::move(f));
}

std::shared_ptr<multicast_session> client_manager_multicast::make_session(size_t slot) {
  auto s = std::make_shared<multicast_session>(io_service_, shared_from_this(), subnets_[slot]);
  s->index_ = static_cast<uint32_t>(slot);
  // The session gets the manager's unit as it is now, so set_time_unit must come before start() to
  // reach the first sessions.
  s->set_time_unit(unit_);
  s->set_ip_and_port(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(multicast::kGroup), multicast::kPort));
  s->set_local_ip_and_port(local_endpoints_[slot]);
  return s;
}

void client_manager_multicast::start(std::vector<local_interface> interfaces) {
  if (interfaces.empty()) interfaces = local_ipv4_interfaces();
  auto self = shared_from_this();
  run(
      [self, interfaces] {
        // A second start while running changes nothing, even with a different interface list.
        if (self->running_) return;
        self->running_ = true;
        self->local_endpoints_.clear();
        self->subnets_.clear();
        for (const auto& i : interfaces) {
          // Port 0 leaves the choice of the local port to the system.
          self->local_endpoints_.emplace_back(i.address, 0);
          self->subnets_.push_back({i.address.to_uint(), i.prefix});
        }
        // All slots exist before the first session starts, so a report that arrives during the
        // loop can index them.
        self->sessions_.assign(interfaces.size(), nullptr);
        self->failures_.assign(interfaces.size(), 0);
        self->backoff_.assign(interfaces.size(), nullptr);
        for (size_t i = 0; i < interfaces.size(); ++i) {
          self->sessions_[i] = self->make_session(i);
          self->sessions_[i]->start();
        }
        self->sessions_count_ = interfaces.size();
      },
      "start");
}

void client_manager_multicast::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_multicast> stop {}", prefix(), call_by_name(reason));
  // Cleared at once, ahead of the queued cleanup, so failure reports and back-off timers that run
  // in between no longer start sessions.
  running_ = false;
  auto self = shared_from_this();
  post_call(io_service_, self, g_client_manager_multicast_calls, "stop", __LINE__, [self, reason] {
    for (auto& t : self->backoff_)
      if (t) t->cancel();
    for (auto& s : self->sessions_) {
      if (s) s->stop(reason);
      // The slots stay but become null, which is why the loops over sessions_ test each pointer.
      // Filed searches are kept.
      s.reset();
    }
    self->sessions_count_ = 0;
  });
}

void client_manager_multicast::search_one_id(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) {
  auto self = shared_from_this();
  run(
      [self, p, id, timeout_ms] {
        // The hash and salt are made once here, so each session that gets this search sends the
        // same pair.
        _info_multicast_ r;
        r.session = p;
        r.index = p->seq_;
        r.id = id;
        r.timeout = timeout_ms;
        (void)multicast::make_hash_and_salt(id, r.hash_iot, r.salt);
        if (self->running_) {
          // Running without any interface, the request is neither sent nor filed.
          if (self->sessions_.empty()) return;
          bool all = true;
          for (auto& s : self->sessions_) {
            if (s && s->status() == net_send_ready)
              s->search_one_id(r);
            else
              all = false;
          }
          if (all) return;
        }
        // Reached before start or when some session was not ready; that session gets the search
        // from send_other later. emplace keeps an existing entry with the same index.
        self->info_map_.emplace(r.index, r);
        self->filed_ = self->info_map_.size();
      },
      "search_one_id");
}

void client_manager_multicast::remove_session_base(uint32_t index, std::string) {
  auto self = shared_from_this();
  run(
      [self, index] {
        // Both places are cleared, since a search may be filed, already handed to sessions, or
        // both.
        self->info_map_.erase(index);
        self->filed_ = self->info_map_.size();
        for (auto& s : self->sessions_)
          if (s) s->remove_session_base(index);
      },
      "remove_session_base");
}

void client_manager_multicast::send_other(const std::shared_ptr<multicast_session>& s) {
  // Entries stay filed after being handed over, so a later replacement session receives them too,
  // until remove_session_base erases them.
  for (const auto& [index, r] : info_map_) s->search_one_id(r);
}

int client_manager_multicast::connect_notify(bool ok, std::shared_ptr<multicast_session> s) {
  if (!running_) return jt_p2p_app_stopped;
  if (!s) return 0;
  const auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (ok) {
    // Readiness ends the run of failures, so the next failure waits one tick again.
    if (it != sessions_.end()) failures_[static_cast<size_t>(it - sessions_.begin())] = 0;
    send_other(s);
    return 0;
  }
  // A session already replaced is no longer in a slot, so its late failure report cannot trigger a
  // second replacement.
  if (it == sessions_.end()) return 0;
  const size_t i = static_cast<size_t>(it - sessions_.begin());
  // The replacement waits 1, 2, 4 ... up to 60 ticks while runs keep failing (a missing interface
  // would otherwise be retried without pause).
  const unsigned ticks = std::min(kMaxBackoffTicks, 1u << std::min(failures_[i], 6u));
  // Raised after the delay is worked out: counts 0, 5 and 6 give 1, 32 and 60 ticks, 64 being cut
  // to 60. Capping the exponent at 6 keeps the shift in range however long the failures go on.
  ++failures_[i];
  ++replacements_;
  sessions_[i] = make_session(i);
  auto timer = std::make_shared<boost::asio::steady_timer>(io_service_.context(), unit_ * ticks);
  // Kept in the slot so that stop() can cancel the wait.
  backoff_[i] = timer;
  auto self = shared_from_this();
  auto next = sessions_[i];
  timer->async_wait([self, next](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error. The running_ test covers a timer that had already
    // expired, with its handler queued, when stop() was called.
    if (!ec && self->running_) next->start();
  });
  return 0;
}

}  // namespace wz_p2p
