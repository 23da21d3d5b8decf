/*
 * Keeps what is known about protocol versions and picks one for a new session. A learned version
 * wins; without one, an id with the legacy prefix gets the opposite of its last recorded attempt,
 * and the caller records the choice through set_alternation_version. Every access to the tables
 * takes the one mutex.
 */
#include "shared/version_tables.h"

#include "shared/log.h"

namespace wz_p2p_v1 {

version_tables &version_tables::instance() {
  static version_tables tables;
  return tables;
}

uint8_t version_tables::get_p2p_session_version(const void *handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = session_versions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it != session_versions_.end())
      return it->second;
  }
  // Logged after the inner block has released the mutex, so other threads need not wait for the
  // log.
  P2P_LOG(tag::none, err, "===<get_p2p_session_version>, not_found_for_{}", handle);
  return kVersionUnknown;
}

void version_tables::set_p2p_session_version(const void *handle, uint8_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_versions_[reinterpret_cast<uintptr_t>(handle)] = version;
}

void version_tables::remove_p2p_session_version(const void *handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_versions_.erase(reinterpret_cast<uintptr_t>(handle));
}

uint8_t version_tables::learned_version(const std::string &did) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer leads into the table, so the value is read out while the lock is still held.
  const uint8_t *v = learned_versions_.find(did);
  return v == nullptr ? kVersionUnknown : *v;
}

void version_tables::set_learned_version_0(const std::string &did) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)learned_versions_.set(did, 0);
}

void version_tables::move_learned_to_alternation(const std::string &did) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t *v = learned_versions_.find(did);
  if (v == nullptr)
    return;
  (void)alternation_.set(did, *v);
  // Erased last, because v points into this entry. Afterwards decide_version no longer finds a
  // learned version and alternates from the moved one.
  learned_versions_.erase(did);
}

uint8_t version_tables::alternation_version(const std::string &did) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t *v = alternation_.find(did);
  return v == nullptr ? kVersionUnknown : *v;
}

void version_tables::set_alternation_version(const std::string &did, uint8_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)alternation_.set(did, version);
}

uint8_t version_tables::decide_version(const std::string &did, bool &alternate) {
  alternate = false;
  // Only the legacy prefix, lower case, can be served by v0.
  if (did.size() < 2 || did.compare(0, 2, kLegacyPrefix) != 0)
    return 1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const uint8_t *v = learned_versions_.find(did); v != nullptr && *v <= 1)
    return *v;
  alternate = true;
  const uint8_t *v = alternation_.find(did);
  // A recorded 1 gives 0; a recorded 0 or no record gives 1, so a first attempt uses version 1.
  return (v != nullptr && *v == 1) ? 0 : 1;
}

}  // namespace wz_p2p_v1
