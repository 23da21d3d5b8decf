#pragma once
// What a v1 session asks of the IoT router manager: the online subscription of its device id,
// the queue of complex punching attempts and the id's regions. The manager answers by default;
// tests install a scripted link.

#include <cstdint>
#include <memory>
#include <string>

namespace wz_p2p_v1 {

class session_p2p;

class router_link {
 public:
  virtual ~router_link() = default;
  // 0 when the answer will come through handle_id_online_status; else the connect's result.
  virtual int subscribe(const std::string &did, uint32_t id, std::weak_ptr<session_p2p> sess) = 0;
  virtual int unsubscribe(const std::string &did, uint32_t id) = 0;
  virtual void add_complex_stun(uint32_t id, std::shared_ptr<session_p2p> sess) = 0;
  virtual void regions(const std::string &did, std::string &list, std::string &current) = 0;

  // Null puts the router manager back.
  static void install(std::shared_ptr<router_link> link);
  static std::shared_ptr<router_link> current();
};

}  // namespace wz_p2p_v1
