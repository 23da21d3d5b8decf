#pragma once
// The P2P library's process-wide configuration; each group of fields under a mutex of its own.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "shared/capped_map.h"

namespace wz_p2p_v1 {

class global_config {
 public:
  static constexpr uint8_t kVersionUnknown = 2;
  // The id prefix of devices that may still speak protocol generation 0.
  static constexpr const char *kLegacyPrefix = "kq";

  static global_config &instance();

  std::string local_address() const;
  void set_local_address(const std::string &a);

  // Written during initialisation only.
  uint32_t max_fd_number() const { return max_fd_number_.load(); }
  void set_max_fd_number(uint32_t n) { max_fd_number_ = n; }
  std::string cache_directory() const;
  void set_cache_directory(const std::string &d);

  // Session version table: handle value to version; 2 (logged) when absent.
  uint8_t get_p2p_session_version(const void *handle);
  void set_p2p_session_version(const void *handle, uint8_t version);
  void remove_p2p_session_version(const void *handle);
  // Learned version table (from the v0 IoT server's online lists); 2 when absent.
  uint8_t learned_version(const std::string &did);
  void set_learned_version_0(const std::string &did);
  // Moves an id's learned version into the alternation table (offline list, legacy ids).
  void move_learned_to_alternation(const std::string &did);
  // Alternation table; 2 when absent.
  uint8_t alternation_version(const std::string &did);
  void set_alternation_version(const std::string &did, uint8_t version);

  // The version a new session for did uses; alternate is set when the alternation table must be
  // written with that version afterwards.
  uint8_t decide_version(const std::string &did, bool &alternate);

  // Spare UDP ports of finished punching managers.
  void add_spare_port(uint16_t port);
  bool take_spare_port(uint16_t &port);

  // A PEM file of trusted CAs for the library's TLS servers; empty: the system CA store.
  std::string ca_file() const;
  void set_ca_file(const std::string &f);

  std::string operator_plmn() const;
  void set_operator_plmn(const char *plmn);

 private:
  global_config() = default;

  mutable std::mutex address_mutex_;
  std::string local_address_;
  std::atomic<uint32_t> max_fd_number_{0xFFFFFFFFu};
  mutable std::mutex cache_mutex_;
  std::string cache_directory_;
  std::mutex session_mutex_;
  std::map<uintptr_t, uint8_t> session_versions_;
  capped_map<std::string, uint8_t> learned_versions_{kDeviceIdTableCap};  // filled by the v0 IoT server
  capped_map<std::string, uint8_t> alternation_{kDeviceIdTableCap};
  std::mutex port_mutex_;
  std::set<uint16_t> spare_ports_;
  std::string ca_file_;
  mutable std::mutex plmn_mutex_;
  std::string operator_plmn_;
};

}  // namespace wz_p2p_v1
