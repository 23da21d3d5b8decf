#pragma once
// The process-wide tables that choose a device session's protocol version: the version each
// session handle runs, the versions learned from the v0 IoT server's online lists, and the
// alternation table of legacy ids. Both versions write them; one mutex guards all three.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "shared/capped_map.h"

namespace wz_p2p_v1 {

class version_tables {
 public:
  static constexpr uint8_t kVersionUnknown = 2;
  // The id prefix of devices that may still speak protocol generation 0.
  static constexpr const char *kLegacyPrefix = "kq";

  static version_tables &instance();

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

 private:
  version_tables() = default;

  std::mutex mutex_;
  std::map<uintptr_t, uint8_t> session_versions_;
  capped_map<std::string, uint8_t> learned_versions_{kDeviceIdTableCap};  // filled by the v0 IoT server
  capped_map<std::string, uint8_t> alternation_{kDeviceIdTableCap};
};

}  // namespace wz_p2p_v1
