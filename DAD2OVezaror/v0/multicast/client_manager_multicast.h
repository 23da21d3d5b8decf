// The process-wide v0 LAN search: one multicast session per local IPv4 interface, every search
// request filed and handed to each session that is ready, a failed session replaced (after a
// back-off that grows while replacements keep failing).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "v0/common/io_service.h"
#include "v0/multicast/multicast_session.h"
#include "v0/session/session_paths.h"

namespace wz_p2p {

struct local_interface {
  boost::asio::ip::address_v4 address;
  uint32_t prefix = 0;
};

// The IPv4 interfaces that are up, not loopback, with their prefix lengths.
std::vector<local_interface> local_ipv4_interfaces();

class client_manager_multicast : public std::enable_shared_from_this<client_manager_multicast>, public lan_search {
 public:
  client_manager_multicast();
  explicit client_manager_multicast(io_service& service);
  ~client_manager_multicast() override;

  // Opens one session per interface (the machine's when none are given) and runs.
  void start(std::vector<local_interface> interfaces = {});
  void stop(unsigned reason);
  void search_one_id(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) override;
  void remove_session_base(uint32_t index, std::string id) override;
  // I/O thread: a session reports readiness (ok) or failure.
  int connect_notify(bool ok, std::shared_ptr<multicast_session> s);
  void send_other(const std::shared_ptr<multicast_session>& s);

  void set_time_unit(std::chrono::milliseconds unit) { unit_ = unit; }
  size_t filed() const { return filed_; }
  size_t sessions() const { return sessions_count_; }
  size_t replacements() const { return replacements_; }

 private:
  void run(std::function<void()> f, const char* name);
  std::shared_ptr<multicast_session> make_session(size_t slot);
  std::string prefix() const;

  io_service& io_service_;
  std::atomic<bool> running_{false};
  std::vector<boost::asio::ip::udp::endpoint> local_endpoints_;
  std::vector<multicast::subnet> subnets_;
  std::vector<std::shared_ptr<multicast_session>> sessions_;
  std::vector<unsigned> failures_;  // consecutive failed runs per slot
  std::vector<std::shared_ptr<boost::asio::steady_timer>> backoff_;
  std::chrono::milliseconds unit_{1000};
  std::string id_ = "empty             ";
  std::string type_ = "mng_cast";
  std::map<uint32_t, _info_multicast_> info_map_;
  std::atomic<size_t> filed_{0};
  std::atomic<size_t> sessions_count_{0};
  std::atomic<size_t> replacements_{0};
};

}  // namespace wz_p2p
