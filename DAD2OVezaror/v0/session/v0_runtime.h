// What the flat API's v0 branch runs on: the IoT manager and the LAN search manager that all v0
// sessions share (made when the session registry starts, stopped when it stops), and the factory
// that makes a v0 device session over them. The relay and hole-punching managers plug in through
// path makers; without one that path is never started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "v0/common/io_service.h"
#include "v0/iot/iot_config.h"
#include "v0/session/session_paths.h"

namespace wz_p2p {

class client_manager_iot;
class client_manager_multicast;
class p2p_session;
class p2p_session_base;

class v0_runtime {
 public:
  // One relay or punch manager for a port mapping of session.
  using path_maker = std::function<std::shared_ptr<mapping_path>(
      io_service& service, const std::shared_ptr<client_manager_iot>& iot, const std::string& id,
      const std::string& protocol, const std::shared_ptr<p2p_session_base>& session)>;

  static v0_runtime& instance();

  // Before the registry starts.
  void set_iot_config(iot_config c);
  void set_turn_maker(path_maker m);
  void set_stun_maker(path_maker m);

  // Gives the session registry its manager start and stop, and its factory unless one is set.
  void install();

  std::shared_ptr<client_manager_iot> iot() const;

 private:
  v0_runtime() = default;
  int start_managers();
  int stop_managers();
  std::shared_ptr<p2p_session> make_session();

  mutable std::mutex mutex_;
  iot_config config_;
  path_maker turn_maker_, stun_maker_;
  std::shared_ptr<client_manager_iot> iot_;
  std::shared_ptr<client_manager_multicast> lan_;
};

}  // namespace wz_p2p
