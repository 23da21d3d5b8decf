/*
 * Holds the process's single configuration object and its set of spare UDP ports, in which a port
 * added twice counts once.
 */
#include "v1/common/global_config.h"

namespace wz_p2p_v1 {

global_config &global_config::instance() {
  static global_config config;
  return config;
}

void global_config::add_spare_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  spare_ports_.insert(port);
}

bool global_config::take_spare_port(uint16_t &port) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  if (spare_ports_.empty())
    return false;
  // The lowest port goes first, and taking it removes it.
  port = *spare_ports_.begin();
  spare_ports_.erase(spare_ports_.begin());
  return true;
}

}  // namespace wz_p2p_v1
