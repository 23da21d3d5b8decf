// The datagrams of v0 LAN multicast discovery (group 239.255.255.250, UDP 9555): the 112-byte
// request that names a device by the SHA-256 of its id, and the reply whose payload is a
// multicast_iot.DecReply sealed with AES-256-GCM under HKDF-SHA256(salt, id, key label).
//
// The reply's key comes from the device id and a salt sent in clear, so anyone who knows the id
// can forge one: a reply only ever yields IP literals inside the receiving interface's subnet
// (never a host name), and the device's own login protects what follows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "v0/session/map_info.h"

namespace wz_p2p::multicast {

constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kPort = 9555;
constexpr uint8_t kMarker0 = 0x22, kMarker1 = 0xBB;  // 0xBB22 little-endian
constexpr size_t kRequestSize = 112;
constexpr uint32_t kKeepAliveIndex = 0xFFFFFFFFu;
constexpr const char* kKeepAliveId = "keep_alive";
constexpr size_t kSealOverhead = 28;  // 12-byte nonce + 16-byte tag behind the ciphertext

using digest = std::array<uint8_t, 32>;

// The key label (10 ASCII bytes, the devices' value) comes from the settings; this is its default.
struct settings {
  std::string key_prefix = "wz_p2p_";  // 7 bytes, held once per process
  std::string key_word = "mcr";        // 3 bytes
  std::string key_label() const { return key_prefix + key_word; }
};
// The process's settings (the defaults above until set; the init settings set them).
settings current_settings();
void set_settings(const settings& s);

// SHA-256 of the id and 32 fresh random bytes; false when either cannot be had.
[[nodiscard]] bool make_hash_and_salt(const std::string& id, digest& hash_iot, digest& salt);

// The request datagram: marker, then MulticastIot{search_id: [index LE, hash], request{salt, hash}}.
std::vector<uint8_t> pack_request(uint32_t index, const digest& hash_iot, const digest& salt);

// The parts of a reply this side reads.
struct reply_head {
  uint32_t index = 0;
  std::string element1;  // must equal the request's hash
  std::string payload;   // field 3 (empty when the message holds no reply)
};
// Checks the marker and parses the message; nullopt for anything unusable (also any datagram
// that did not come from an IPv4 sender).
std::optional<reply_head> parse_reply(const uint8_t* data, size_t len, bool from_ipv4 = true);

// HKDF-SHA256: extract with the 32-byte salt over the id, expand with the label to 32 bytes.
[[nodiscard]] bool derive_key(const std::string& id, const digest& salt, const std::string& label,
                              std::array<uint8_t, 32>& key);

// Opens a sealed payload (format byte '0' + base64, or 0xB0 + raw bytes): the plaintext, or
// nullopt when the form, the length or the tag is wrong.
std::optional<std::string> open_payload(const std::string& payload, const std::array<uint8_t, 32>& key);

// The device side: seals a DecReply plaintext under key with a fresh nonce, as format byte '0'
// plus base64 text, or 0xB0 plus the raw bytes. Empty on failure.
std::string seal_payload(const std::string& plaintext, const std::array<uint8_t, 32>& key, bool base64);

// The device side: the whole reply datagram to a request.
std::vector<uint8_t> pack_reply(uint32_t index, const std::string& hash_iot, const std::string& payload);

// The receiving interface's IPv4 subnet (host byte order).
struct subnet {
  uint32_t addr = 0;
  uint32_t prefix = 0;
  bool contains(uint32_t a) const;
};

// "192.168.001.010" -> "192.168.1.10"; any other text is returned as it is.
std::string normalise_address(const std::string& ip);

// Reads a DecReply plaintext into records, in order: pairs with an empty name or a port outside
// 1..65534 are dropped, an empty ip stands for the sender (once), and an address that is not an
// IPv4 literal inside `lan` is skipped. `support_lines` (if given) receives the support text of
// every entry. nullopt when the plaintext does not parse.
std::optional<std::vector<map_info>> read_reply(const std::string& plaintext, const std::string& sender,
                                                const subnet& lan,
                                                std::vector<std::string>* support_lines = nullptr);

}  // namespace wz_p2p::multicast
