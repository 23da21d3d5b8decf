#pragma once
// The datagrams of the punched path: a 5-byte head (type, u32 little-endian payload length) and
// one payload. Integers are little-endian; IPv4 addresses are the four bytes in network order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wz_p2p_v1 {

namespace stun_type {
inline constexpr uint8_t heartbeat = 0x96;
inline constexpr uint8_t null_msg = 0x97;
inline constexpr uint8_t syn = 0x98;
inline constexpr uint8_t synack = 0x99;
inline constexpr uint8_t data = 0x9A;
inline constexpr uint8_t verify_code = 0xC9;
inline constexpr uint8_t ok = 0xCA;
inline constexpr uint8_t candidate = 0xCB;
inline constexpr uint8_t candidate_ack = 0xCC;
}  // namespace stun_type

namespace stun_msg {

inline constexpr size_t kHeadSize = 5;
inline constexpr uint64_t kMaxMessage = 16777216;  // head + payload must stay below
inline constexpr uint8_t kVerifyMark = 0x43;       // the letter C
inline constexpr size_t kSynFixed = 10;
inline constexpr size_t kSynackPayload = 12;
inline constexpr size_t kCandidatePayload = 12;
inline constexpr size_t kVerifyPayload = 17;
inline constexpr size_t kCandidateAckPayload = 9;

using bytes = std::vector<uint8_t>;

struct endpoint4 {
  uint32_t addr = 0;  // network order as it lies in memory: first octet in the lowest byte
  uint16_t port = 0;
  bool operator==(const endpoint4 &o) const { return addr == o.addr && port == o.port; }
};

// Dotted IPv4 text to its in-memory network-order number; nullopt for anything else.
std::optional<uint32_t> parse_ipv4(const std::string &text);
std::string ipv4_text(uint32_t addr);
// The host text of a pairing log entry: "{ip}:{port}".
std::string host_text(const std::string &ip, uint16_t port);
// A host text fit for logs: the first and last octet only, e.g. "10.***.1_5000".
std::string mask_host(const std::string &ip, uint16_t port);

// Candidate key: the address in the low 32 bits, the port in bits 32..47; 0 for no key.
uint64_t candidate_key(const std::string &ip, uint16_t port);
inline uint64_t candidate_key(uint32_t addr, uint16_t port) {
  return port == 0 ? 0 : (uint64_t{addr} | (uint64_t{port} << 32));
}

bytes heartbeat();
// A null or synack may carry the punch's uuid after its fixed fields, as a syn does.
bytes null_msg(const std::string &uuid = {});
bytes syn(uint32_t fd, endpoint4 dst, const std::string &uuid);
bytes synack(uint32_t fd, endpoint4 echoed, uint16_t device_protocols, const std::string &uuid = {});
bytes verify_code(uint32_t first_retransmit, uint32_t pair_timeout, uint64_t random);
bytes ok();
bytes candidate(endpoint4 first, endpoint4 cand);
bytes candidate_ack(uint64_t random);
// Data: one pseudo-TCP segment after a head whose length field is 0 (the receiver takes the rest).
bytes data_head();

enum class check { ok, too_short, too_big, truncated };
struct head {
  uint8_t type = 0;
  uint32_t length = 0;
};
// Checks a received datagram: below 5 bytes too_short, a declared size at or above 16 MiB
// too_big, fewer bytes than declared truncated.
check inspect(const uint8_t *p, size_t len, head &out);

struct syn_fields {
  uint32_t fd = 0;
  endpoint4 dst;
  std::string uuid;
};
struct synack_fields {
  uint32_t fd = 0;
  endpoint4 echoed;
  uint16_t device_protocols = 0;
};
struct candidate_fields {
  endpoint4 first;
  endpoint4 cand;
};
struct verify_fields {
  uint32_t retransmit = 0;
  uint32_t pair_timeout = 0;
  uint64_t random = 0;
};
// Decoders take the whole datagram and refuse one too short for the fields they read.
std::optional<syn_fields> read_syn(const uint8_t *p, size_t len);
std::optional<synack_fields> read_synack(const uint8_t *p, size_t len);
std::optional<candidate_fields> read_candidate(const uint8_t *p, size_t len);
std::optional<verify_fields> read_verify(const uint8_t *p, size_t len);
std::optional<uint64_t> read_candidate_ack(const uint8_t *p, size_t len);
// True when a null or synack carries exactly `uuid` (not empty) after its fixed fields.
bool carries_uuid(const uint8_t *p, size_t len, const std::string &uuid);

}  // namespace stun_msg
}  // namespace wz_p2p_v1
