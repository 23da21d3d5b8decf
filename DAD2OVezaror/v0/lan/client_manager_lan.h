// One application connection's LAN path: resolve the device's addresses one after the other,
// connect to every endpoint at once, keep the first that connects and stop the others; then
// pass bytes unchanged both ways.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "v0/local/app_path.h"
#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

class local_tcp_session_lan;
class session_lan;

class client_manager_lan : public app_path, public std::enable_shared_from_this<client_manager_lan> {
 public:
  client_manager_lan(std::string id, const std::shared_ptr<local_tcp_session_lan>& owner);
  client_manager_lan(std::string id, const std::shared_ptr<local_tcp_session_lan>& owner, io_service& service);
  ~client_manager_lan() override;

  void set_ip_and_port(const std::vector<_ip_addr_info_>& addresses);
  // Sets running and begins resolving on the I/O thread.
  void start();
  void stop(unsigned reason) override;
  [[nodiscard]] int send_from_outside(std::queue<buffer>& q) override;
  // A connection reports: 0 for the winner, -23 stopped, -17 a winner exists, -1 not ready.
  int connect_notify(bool ready, std::shared_ptr<session_lan> s);

  // For tests: the number of endpoints connections were opened to, and the winner's index.
  size_t endpoint_count() const { return endpoint_count_; }
  int winner_index() const { return winner_index_; }

 private:
  void start_resolve();
  void start_all();
  std::string prefix() const;

  std::weak_ptr<local_tcp_session_lan> owner_;
  io_service& io_service_;
  std::atomic<bool> running_{false};
  bool resolving_ = false;
  boost::asio::ip::tcp::resolver resolver_;
  std::string type_ = "mng_lan ";
  std::string id_;
  std::vector<_ip_addr_info_> addresses_;
  size_t next_address_ = 0;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::vector<std::shared_ptr<session_lan>> sessions_;
  std::shared_ptr<session_lan> winner_;
  std::atomic<size_t> endpoint_count_{0};
  std::atomic<int> winner_index_{-1};
};

}  // namespace wz_p2p
