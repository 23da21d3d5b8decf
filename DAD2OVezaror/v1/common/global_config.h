#pragma once
// The P2P library's process-wide configuration; each group of fields under a mutex of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "shared/version_tables.h"

namespace wz_p2p_v1 {

class global_config {
 public:
  static constexpr uint8_t kVersionUnknown = version_tables::kVersionUnknown;
  static constexpr const char *kLegacyPrefix = version_tables::kLegacyPrefix;

  static global_config &instance();

  std::string local_address() const { return local_address_.get(); }
  void set_local_address(const std::string &a) { local_address_.set(a); }

  // Written during initialisation only.
  uint32_t max_fd_number() const { return max_fd_number_.load(); }
  void set_max_fd_number(uint32_t n) { max_fd_number_ = n; }
  std::string cache_directory() const { return cache_directory_.get(); }
  void set_cache_directory(const std::string &d) { cache_directory_.set(d); }

  // The version tables, which live below both versions (see version_tables).
  uint8_t get_p2p_session_version(const void *handle) { return tables().get_p2p_session_version(handle); }
  void set_p2p_session_version(const void *handle, uint8_t version) {
    tables().set_p2p_session_version(handle, version);
  }
  void remove_p2p_session_version(const void *handle) { tables().remove_p2p_session_version(handle); }
  uint8_t learned_version(const std::string &did) { return tables().learned_version(did); }
  void set_learned_version_0(const std::string &did) { tables().set_learned_version_0(did); }
  void move_learned_to_alternation(const std::string &did) { tables().move_learned_to_alternation(did); }
  uint8_t alternation_version(const std::string &did) { return tables().alternation_version(did); }
  void set_alternation_version(const std::string &did, uint8_t version) {
    tables().set_alternation_version(did, version);
  }
  uint8_t decide_version(const std::string &did, bool &alternate) { return tables().decide_version(did, alternate); }

  // Spare UDP ports of finished punching managers.
  void add_spare_port(uint16_t port);
  bool take_spare_port(uint16_t &port);

  // A PEM file of trusted CAs for the library's TLS servers; empty: the system CA store.
  std::string ca_file() const { return ca_file_.get(); }
  void set_ca_file(const std::string &f) { ca_file_.set(f); }

  std::string operator_plmn() const { return operator_plmn_.get(); }
  void set_operator_plmn(const char *plmn) { operator_plmn_.set(plmn ? plmn : ""); }

 private:
  global_config() = default;
  static version_tables &tables() { return version_tables::instance(); }

  // A string read and written from any thread.
  class guarded_string {
   public:
    std::string get() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return value_;
    }
    void set(std::string v) {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = std::move(v);
    }

   private:
    mutable std::mutex mutex_;
    std::string value_;
  };

  guarded_string local_address_;
  std::atomic<uint32_t> max_fd_number_{0xFFFFFFFFu};
  guarded_string cache_directory_;
  std::mutex port_mutex_;
  std::set<uint16_t> spare_ports_;
  guarded_string ca_file_;
  guarded_string operator_plmn_;
};

}  // namespace wz_p2p_v1
