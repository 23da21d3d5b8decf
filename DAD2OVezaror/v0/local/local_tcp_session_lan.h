// One application connection to a mapped loopback port, carried over the LAN path: on accept it
// makes its own LAN manager, holds the application's bytes until the path is ready, then passes
// every read straight on. The first bytes are looked at once for a debug header (consumed) or an
// HTTP request line (logged). What waits for the path is capped; so is the debug header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "v0/local/local_tcp_session_base.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {


class local_tcp_session_lan : public local_tcp_session_base {
 public:
  local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses);
  local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses, io_service& service);
  ~local_tcp_session_lan() override;

 protected:
  int open_path() override;

 private:
  std::vector<_ip_addr_info_> multicast_ip_info_;
};

}  // namespace wz_p2p
