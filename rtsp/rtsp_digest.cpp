/*
 * Builds Digest authorization values and keeps what successive requests must share in one
 * process-wide table under a mutex. The caller holds only digest_key: empty, it makes
 * digest_authorization start an entry from the chosen challenge; filled, it continues that entry
 * with the next nonce count. Entries stay until forget_digest_state removes them.
 */
#include "rtsp/rtsp_digest.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

namespace rtsp::client {

namespace {

struct digest_state {
  hl::http_auth::digest_challenge challenge;
  std::string cnonce;
  // Raised before use, so the first request carries 1.
  uint32_t nc = 0;
};

struct digest_state_table {
  std::mutex mutex;
  std::map<std::string, digest_state> entries;
  std::function<std::string()> cnonce_source;
};

digest_state_table& table() {
  static digest_state_table t;
  return t;
}

constexpr size_t kMaxParam = 1024;

bool new_digest_state(const hl::http_auth::digest_challenge& d, const std::string& host, std::string& digest_key) {
  // Caps what a server can make the table store; only the nonce is required.
  if (d.nonce.empty() || d.nonce.size() > kMaxParam || d.realm.size() > kMaxParam || d.opaque.size() > kMaxParam)
    return false;
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  digest_state s;
  s.challenge = d;
  // The source runs with the mutex held, so it must not call back into these functions.
  s.cnonce = t.cnonce_source ? t.cnonce_source() : hl::http_auth::random_hex(32);
  if (s.cnonce.empty()) {
    std::cout << "RAND_bytes failed" << std::endl;
    return false;
  }
  if (!digest_key.empty()) t.entries.erase(digest_key);
  // A newline cannot occur in a host, so no host/nonce pair can pass for another.
  digest_key = host + "\n" + d.nonce;
  t.entries[digest_key] = std::move(s);
  return true;
}

std::optional<digest_state> next_nonce_count(const std::string& digest_key) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.entries.find(digest_key);
  // Stops at the maximum instead of wrapping to counts already used with this nonce.
  if (it == t.entries.end() || it->second.nc == UINT32_MAX) return std::nullopt;
  ++it->second.nc;
  // Returns a copy, so the digest is computed without the lock.
  return it->second;
}

}  // namespace

void digest_authorization(const hl::http_auth::digest_challenge* chosen, const std::string& user,
                          const std::string& password, const std::string& host, const std::string& uri,
                          const std::string& method, std::string& authorization, std::string& digest_key) {
  // An empty result tells the caller that no value could be built.
  authorization.clear();
  if (digest_key.empty()) {
    if (!chosen || !new_digest_state(*chosen, host, digest_key)) return;
  }
  const auto state = next_nonce_count(digest_key);
  if (!state) return;
  auto value = hl::http_auth::digest_authorization(state->challenge, user, password, method, uri, state->nc,
                                                   state->cnonce);
  if (value) authorization = std::move(*value);
}

void forget_digest_state(const std::string& digest_key) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.erase(digest_key);
}

void set_cnonce_source(std::function<std::string()> source) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // An empty function brings back random_hex.
  t.cnonce_source = std::move(source);
}

}  // namespace rtsp::client
