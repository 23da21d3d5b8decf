// What the hole-punching path asks of the IoT server manager: a punch for a device from a bound
// local port (answered later through client_manager_stun::handle_iot_response), forgetting that
// request, and handing back the punch record. The IoT manager implements it; tests script it.
#pragma once

#include <iot_punch.pb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace wz_p2p {

class client_manager_stun;

class stun_iot_link {
 public:
  virtual ~stun_iot_link() = default;
  // 0 when the request was filed under the manager's seq_; -31 for an id that is not valid.
  virtual int get_stun_server_addr(std::shared_ptr<client_manager_stun> manager, std::string id,
                                   uint16_t local_port) = 0;
  // After this no answer for index reaches its manager.
  virtual void remove_session_stun(uint32_t index, std::string id) = 0;
  virtual void report_stun_log(iot_punch::PunchState&& state, std::string id) = 0;
};

}  // namespace wz_p2p
