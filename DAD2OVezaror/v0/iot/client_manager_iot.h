// The one process-wide entry to the v0 IoT servers: one region object per region character (the
// device id's third character), made on the first request that needs it, and every request of
// the device sessions, relay managers and punch managers forwarded to the region of its id.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "v0/common/io_service.h"
#include "v0/iot/iot_config.h"
#include "v0/iot/iot_requests.h"
#include "v0/session/session_paths.h"

namespace wz_p2p {

class session_iot_region;

class client_manager_iot : public std::enable_shared_from_this<client_manager_iot>,
                           public online_check,
                           public iot_turn_service,
                           public iot_stun_service {
 public:
  client_manager_iot();
  explicit client_manager_iot(io_service& service);
  ~client_manager_iot() override;

  // Before start: the route servers, ports and tick every new region object gets.
  void set_config(iot_config c) { config_ = std::move(c); }
  void set_iot_server_list(std::string text) { server_list_ = std::move(text); }

  void start();
  void stop(unsigned reason);

  static bool valid_iot_id(const std::string& id);
  static char get_region(const std::string& id) { return id[2]; }

  int get_id_online(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) override;
  void remove_session_base(uint32_t index, std::string id) override;
  int get_turn_server_addr(std::shared_ptr<iot_turn_requester> m, std::string id) override;
  void remove_session_turn(uint32_t index, std::string id) override;
  void report_turn_log(iot_turn::ReportLog&& log, std::string id) override;
  // I/O thread only: reads the region map directly.
  unsigned turn_after_punch_timer(const std::string& id) override;
  int get_stun_server_addr(std::shared_ptr<iot_stun_requester> m, std::string id, uint16_t local_port) override;
  void remove_session_stun(uint32_t index, std::string id) override;
  void report_stun_log(iot_punch::PunchState&& state, std::string id) override;

  // I/O thread only (tests).
  std::shared_ptr<session_iot_region> region(char key) const;
  size_t regions() const { return regions_.size(); }
  io_service& service() { return io_; }

 private:
  // Runs f now when on the I/O thread, else posts it.
  void dispatch(const char* name, int line, std::function<void()> f);
  void post(const char* name, int line, std::function<void()> f);
  std::shared_ptr<session_iot_region> region_for(const std::string& id);
  std::string prefix() const;

  io_service& io_;
  std::string type_ = "mng_iot ";
  std::string id_ = "empty             ";
  std::atomic<bool> running_{false};
  std::string server_list_;
  iot_config config_;
  std::map<char, std::shared_ptr<session_iot_region>> regions_;
};

}  // namespace wz_p2p
