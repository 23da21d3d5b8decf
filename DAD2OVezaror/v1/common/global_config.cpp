#include "v1/common/global_config.h"

#include "shared/log.h"

namespace wz_p2p_v1 {

global_config &global_config::instance() {
  static global_config config;
  return config;
}

std::string global_config::local_address() const {
  std::lock_guard<std::mutex> lock(address_mutex_);
  return local_address_;
}

void global_config::set_local_address(const std::string &a) {
  std::lock_guard<std::mutex> lock(address_mutex_);
  local_address_ = a;
}

std::string global_config::cache_directory() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return cache_directory_;
}

void global_config::set_cache_directory(const std::string &d) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_directory_ = d;
}

uint8_t global_config::get_p2p_session_version(const void *handle) {
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto it = session_versions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it != session_versions_.end())
      return it->second;
  }
  P2P_LOG(tag::none, err, "===<get_p2p_session_version>, not_found_for_{}", handle);
  return kVersionUnknown;
}

void global_config::set_p2p_session_version(const void *handle, uint8_t version) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_versions_[reinterpret_cast<uintptr_t>(handle)] = version;
}

void global_config::remove_p2p_session_version(const void *handle) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_versions_.erase(reinterpret_cast<uintptr_t>(handle));
}

uint8_t global_config::learned_version(const std::string &did) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  const uint8_t *v = learned_versions_.find(did);
  return v == nullptr ? kVersionUnknown : *v;
}

void global_config::set_learned_version_0(const std::string &did) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  (void)learned_versions_.set(did, 0);
}

void global_config::move_learned_to_alternation(const std::string &did) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  const uint8_t *v = learned_versions_.find(did);
  if (v == nullptr)
    return;
  (void)alternation_.set(did, *v);
  learned_versions_.erase(did);
}

uint8_t global_config::alternation_version(const std::string &did) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  const uint8_t *v = alternation_.find(did);
  return v == nullptr ? kVersionUnknown : *v;
}

void global_config::set_alternation_version(const std::string &did, uint8_t version) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  (void)alternation_.set(did, version);
}

uint8_t global_config::decide_version(const std::string &did, bool &alternate) {
  alternate = false;
  // Only the legacy prefix, lower case, can be served by v0.
  if (did.size() < 2 || did.compare(0, 2, kLegacyPrefix) != 0)
    return 1;
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (const uint8_t *v = learned_versions_.find(did); v != nullptr && *v <= 1)
    return *v;
  alternate = true;
  const uint8_t *v = alternation_.find(did);
  return (v != nullptr && *v == 1) ? 0 : 1;
}

void global_config::add_spare_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  spare_ports_.insert(port);
}

bool global_config::take_spare_port(uint16_t &port) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  if (spare_ports_.empty())
    return false;
  port = *spare_ports_.begin();
  spare_ports_.erase(spare_ports_.begin());
  return true;
}

std::string global_config::ca_file() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return ca_file_;
}

void global_config::set_ca_file(const std::string &f) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  ca_file_ = f;
}

std::string global_config::operator_plmn() const {
  std::lock_guard<std::mutex> lock(plmn_mutex_);
  return operator_plmn_;
}

void global_config::set_operator_plmn(const char *plmn) {
  std::lock_guard<std::mutex> lock(plmn_mutex_);
  operator_plmn_ = plmn ? plmn : "";
}

}  // namespace wz_p2p_v1
