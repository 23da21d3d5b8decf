// One TCP connection of the LAN path to the device's service port: ready as soon as TCP
// connects, no framing, no heart beat; the winner hands the device's bytes to the application
// connection and closes it when it fails itself.
#pragma once

#include <memory>
#include <string>

#include "v0/net/tcp_client.h"

namespace wz_p2p {

class client_manager_lan;
class local_tcp_session_lan;

class session_lan : public tcp_client {
 public:
  session_lan(std::string id, io_service& service, const std::shared_ptr<client_manager_lan>& manager,
              std::weak_ptr<local_tcp_session_lan> local);
  ~session_lan() override;
  // I/O thread: queues the application's bytes for the device.
  void send_queue(std::queue<buffer>&& q);

 protected:
  int packer(buffer& b) override;
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer& b) override;
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override { recv_logged_ = false; }

 private:
  std::weak_ptr<client_manager_lan> manager_;
  std::weak_ptr<local_tcp_session_lan> local_session_;
  bool recv_logged_ = false;
  outcome_latch outcome_;
};

}  // namespace wz_p2p
