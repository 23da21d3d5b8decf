/*
 * Builds and reads the multicast search datagrams and the sealed payload inside a reply. The
 * searching side hashes its id with a fresh salt and packs a request; for a reply it goes through
 * parse_reply, derive_key with the same salt, open_payload and read_reply, in that order.
 * seal_payload and pack_reply are the device's half of the same formats. Failures come back as
 * false, nullopt or an empty result, never as a partial one. The only state held here is the
 * settings, guarded by a mutex.
 */
#include "multicast_codec.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "hl/base64.h"
#include "hl/crypto/crypto.h"
#include "multicast_iot.pb.h"
#include "v0/proto/message_head.h"

namespace wz_p2p::multicast {

namespace {
std::mutex g_settings_mutex;
settings& stored_settings() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static settings s;
  return s;
}
}  // namespace

settings current_settings() {
  std::lock_guard<std::mutex> l(g_settings_mutex);
  // Returns a copy made under the lock, so a later set_settings does not change what the caller
  // holds.
  return stored_settings();
}

void set_settings(const settings& s) {
  std::lock_guard<std::mutex> l(g_settings_mutex);
  stored_settings() = s;
}

bool make_hash_and_salt(const std::string& id, digest& hash_iot, digest& salt) {
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), hash_iot.data());
  // The hash is already written when this fails; on false the salt must not be used.
  return hl::crypto::random_bytes(salt.data(), salt.size());
}

std::vector<uint8_t> pack_request(uint32_t index, const digest& hash_iot, const digest& salt) {
  multicast_iot::MulticastIot m;
  // Written byte by byte so the wire order does not depend on the machine: index 513 becomes 01 02
  // 00 00.
  const uint8_t le[4] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                         static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
  m.add_search_id(std::string(reinterpret_cast<const char*>(le), 4));
  const std::string h(reinterpret_cast<const char*>(hash_iot.data()), hash_iot.size());
  // The hash goes in twice, as the second search id and inside the request; pack_reply likewise
  // puts a hash in the second search id.
  m.add_search_id(h);
  m.mutable_request()->set_salt(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()));
  m.mutable_request()->set_hash_iot(h);
  std::string out;
  if (pack_multicast(out, m) != 0) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::optional<reply_head> parse_reply(const uint8_t* data, size_t len, bool from_ipv4) {
  multicast_iot::MulticastIot m;
  if (!data || !unpack_multicast(data, len, from_ipv4, &m)) return std::nullopt;
  // Checked before the fixed indexing below: two ids must be there, and the first must hold the
  // four index bytes. Extra bytes in it are ignored.
  if (m.search_id_size() < 2 || m.search_id(0).size() < 4) return std::nullopt;
  const auto& e0 = m.search_id(0);
  reply_head r;
  // Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise be
  // sign-extended and set the higher bits.
  r.index = static_cast<uint32_t>(static_cast<uint8_t>(e0[0])) |
            static_cast<uint32_t>(static_cast<uint8_t>(e0[1])) << 8 |
            static_cast<uint32_t>(static_cast<uint8_t>(e0[2])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(e0[3])) << 24;
  r.element1 = m.search_id(1);
  // Another message kind still yields a head, with an empty payload that open_payload refuses.
  if (m.msg_case() == multicast_iot::MulticastIot::kReply) r.payload = m.reply();
  return r;
}

bool derive_key(const std::string& id, const digest& salt, const std::string& label, std::array<uint8_t, 32>& key) {
  if (id.empty()) return false;  // HKDF needs key material
  uint8_t prk[32];
  // Expand runs only if extract succeeded, so key is not derived from an unset prk. The same id,
  // salt and label give the same key on both sides.
  const bool ok =
      hl::crypto::hkdf_sha256_extract(salt.data(), salt.size(), reinterpret_cast<const uint8_t*>(id.data()),
                                      id.size(), prk) &&
      hl::crypto::hkdf_sha256_expand(prk, sizeof prk, reinterpret_cast<const uint8_t*>(label.data()), label.size(),
                                     key.data(), key.size());
  // Wipes the intermediate key on success and failure alike; unlike a plain memset, this call is
  // not optimised away.
  OPENSSL_cleanse(prk, sizeof prk);
  return ok;
}

namespace {

// Standard base64 with '=' filling the last group; the length must be a multiple of 4.
std::optional<std::string> base64_strict(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts as zero bits. Once one '=' is seen, the rest of the group must be '=' too,
      // so "TQ==" passes and "TQ=A" does not.
      if (c == '=') {
        // Only the last one or two characters of the last group may be padding.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return std::nullopt;
        v[k] = hl::base64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values form 24 bits: "TWFu" gives 19, 22, 5, 46, so n is 0x4D616E and the output
    // is "Man".
    const uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                       static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // One '=' leaves two bytes of the group and two leave one.
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> open_payload(const std::string& payload, const std::array<uint8_t, 32>& key) {
  if (payload.empty()) return std::nullopt;
  const auto f = static_cast<uint8_t>(payload[0]);
  std::string blob;
  // The sign test reads the top bit: clear means base64 text, set means raw bytes. A zero byte
  // also takes the else branch and fails there, as 0x00 ^ 0x80 is not 0x30.
  if (static_cast<int8_t>(f) > 0) {
    if (f != 0x30) return std::nullopt;
    auto b = base64_strict(payload.substr(1));
    if (!b) return std::nullopt;
    blob = std::move(*b);
  } else {
    // With the top bit flipped the raw form has the same format number: 0xB0 ^ 0x80 = 0x30.
    if ((f ^ 0x80) != 0x30) return std::nullopt;
    blob = payload.substr(1);
  }
  // Keeps the subtraction below from wrapping, and also refuses a blob of exactly 28 bytes, which
  // would hold an empty plaintext.
  if (blob.size() <= kSealOverhead) return std::nullopt;
  const size_t n = blob.size() - kSealOverhead;
  const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
  std::string plain(n, '\0');
  // The nonce and tag follow the ciphertext: in a 100-byte blob n is 72, the nonce starts at 72
  // and the tag at 84. plain is returned only if the tag matches.
  if (!hl::crypto::aes256_gcm_open(key.data(), b + n, 12, nullptr, 0, b, n, b + n + 12,
                                   reinterpret_cast<uint8_t*>(plain.data())))
    return std::nullopt;
  return plain;
}

std::string seal_payload(const std::string& plaintext, const std::array<uint8_t, 32>& key, bool base64) {
  const size_t n = plaintext.size();
  std::string blob(n + kSealOverhead, '\0');
  auto* b = reinterpret_cast<uint8_t*>(blob.data());
  // The nonce is drawn anew for each call, because GCM loses its protection when a nonce repeats
  // under one key.
  if (!hl::crypto::random_bytes(b + n, 12) ||
      !hl::crypto::aes256_gcm_seal(key.data(), b + n, 12, nullptr, 0,
                                   reinterpret_cast<const uint8_t*>(plaintext.data()), n, b, b + n + 12))
    return {};
  if (!base64) return "\xB0" + blob;
  // Standard base64: the url form with its two own characters put back.
  std::string out = "0" + hl::base64url_encode(blob);
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  return out;
}

std::vector<uint8_t> pack_reply(uint32_t index, const std::string& hash_iot, const std::string& payload) {
  multicast_iot::MulticastIot m;
  const char le[4] = {static_cast<char>(index), static_cast<char>(index >> 8), static_cast<char>(index >> 16),
                      static_cast<char>(index >> 24)};
  m.add_search_id(std::string(le, 4));
  m.add_search_id(hash_iot);
  m.set_reply(payload);
  std::string out;
  if (pack_multicast(out, m) != 0) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

bool subnet::contains(uint32_t a) const {
  if (prefix == 0 || prefix > 32) return false;  // no interface subnet: nothing is local
  const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (a & mask) == (addr & mask);
}

std::string normalise_address(const std::string& ip) {
  // Fifteen characters is the length of four three-digit groups with dots; shorter addresses pass
  // through untouched.
  if (ip.size() != 15) return ip;
  int dots = 0;
  for (char c : ip) {
    if (c == '.') ++dots;
    if (std::isalpha(static_cast<unsigned char>(c))) return ip;
  }
  if (dots != 3) return ip;
  int p[4] = {0, 0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = ip.find('.', start);
    // atoi reads base ten, so "010" becomes 10 and not octal 8. Ranges are not checked here: 999
    // stays 999 and is refused later by inet_pton.
    p[i] = std::atoi(ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str());
    // After the last group dot is npos and this wraps to 0, which is harmless because the loop
    // ends there.
    start = dot + 1;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
  return out;
}

namespace {

// An IPv4 literal inside the subnet, in dotted form; empty otherwise.
std::string local_literal(const std::string& text, const subnet& lan) {
  in_addr a{};
  // Accepts numeric dotted text only, so a host name is dropped without a lookup.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return {};
  // inet_pton stores network order while the subnet is in host order.
  if (!lan.contains(ntohl(a.s_addr))) return {};
  char out[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, out, sizeof out) ? std::string(out) : std::string();
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

}  // namespace

std::optional<std::vector<map_info>> read_reply(const std::string& plaintext, const std::string& sender,
                                                const subnet& lan, std::vector<std::string>* support_lines) {
  multicast_iot::DecReply reply;
  // Unparsable text gives nullopt, whereas a parsed reply without a usable entry gives an empty
  // vector.
  if (!reply.ParseFromString(plaintext)) return std::nullopt;
  std::vector<map_info> records;
  bool raw_ip_empty = false;
  for (const auto& d : reply.device()) {
    if (d.ip().empty()) {
      if (raw_ip_empty) continue;
      raw_ip_empty = true;
    }
    map_info rec;
    std::vector<std::string> ports;
    for (const auto& pp : d.protocol_port()) {
      if (pp.protocol().empty() || pp.port() < 1 || pp.port() > 65534) continue;
      // Name and port are appended together, so the same index in both vectors describes one pair.
      rec.protocols.push_back(pp.protocol());
      rec.ports.push_back(pp.port());
      ports.push_back(std::to_string(pp.port()));
    }
    if (support_lines)
      support_lines->push_back(rec.protocols.empty() ? "support:empty"
                                                     : "support:" + join(rec.protocols) + ", port:" + join(ports));
    // Comes after the support line, so an entry without a usable pair is still reported as
    // "support:empty" before it is dropped.
    if (rec.protocols.empty()) continue;
    rec.ip = local_literal(raw_ip_empty ? sender : normalise_address(d.ip()), lan);
    if (rec.ip.empty()) continue;  // not a LAN address of this interface: never followed
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace wz_p2p::multicast
