/*
 * Builds and reads the datagrams of the punched path and converts endpoints between text, number
 * and key. Each builder begins with start, which writes the head, and then appends its fields in a
 * fixed order; the read functions take them from matching byte offsets, so a layout change has to
 * be made on both sides. inspect judges the declared length, while holds looks at the bytes really
 * received. Nothing is kept between calls.
 */
#include "v1/stun/stun_msg.h"

#include <arpa/inet.h>

#include <cstring>

#include "v1/common/le_field.h"
#include "v1/common/session_p2p_util.h"

namespace wz_p2p_v1::stun_msg {
namespace {

// Copies the bytes as they lie in memory, since the number already holds network order; writing it
// as a little-endian integer would reverse it on a big-endian host.
void put_addr(bytes &b, uint32_t addr) {
  uint8_t a[4];
  std::memcpy(a, &addr, 4);
  b.insert(b.end(), a, a + 4);
}
// memcpy, because the address sits at an unaligned offset such as 9.
uint32_t get_addr(const uint8_t *p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}
// `length` must equal the bytes the caller then appends. The vector is already five long, so
// appending starts at offset 5.
bytes start(uint8_t type, uint32_t length) {
  bytes b(kHeadSize);
  net_info::encode(b.data(), type, length);
  return b;
}
// True when the datagram holds the head and at least `need` payload bytes.
bool holds(const uint8_t *p, size_t len, uint8_t type, size_t need) {
  // The length test precedes p[0], so an empty datagram is not read. The declared length is not
  // looked at.
  return p != nullptr && len >= kHeadSize + need && p[0] == type;
}

}  // namespace

std::optional<uint32_t> parse_ipv4(const std::string &text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
    return std::nullopt;
  return a.s_addr;
}

std::string ipv4_text(uint32_t addr) {
  uint8_t a[4];
  std::memcpy(a, &addr, 4);
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string host_text(const std::string &ip, uint16_t port) { return ip + ":" + std::to_string(port); }

std::string mask_host(const std::string &ip, uint16_t port) {
  for (char sep : {'.', ':'}) {
    const auto first = ip.find(sep);
    const auto last = ip.rfind(sep);
    if (first != std::string::npos && first != last)
      return ip.substr(0, first) + "***" + ip.substr(last + 1) + "_" + std::to_string(port);
  }
  return "null_" + std::to_string(port);
}

uint64_t candidate_key(const std::string &ip, uint16_t port) {
  const auto a = parse_ipv4(ip);
  return a ? candidate_key(*a, port) : 0;
}

bytes heartbeat() { return start(stun_type::heartbeat, 0); }
bytes null_msg(const std::string &uuid) {
  bytes b = start(stun_type::null_msg, static_cast<uint32_t>(uuid.size()));
  b.insert(b.end(), uuid.begin(), uuid.end());
  return b;
}
bytes ok() { return start(stun_type::ok, 0); }
bytes data_head() { return start(stun_type::data, 0); }

bytes syn(uint32_t fd, endpoint4 dst, const std::string &uuid) {
  // The length is 10 fixed bytes (4 + 4 + 2) plus the uuid: 36 characters give 46, a datagram of
  // 51 bytes.
  bytes b = start(stun_type::syn, static_cast<uint32_t>(kSynFixed + uuid.size()));
  le_field::put(b, fd, 4);
  put_addr(b, dst.addr);
  le_field::put(b, dst.port, 2);
  b.insert(b.end(), uuid.begin(), uuid.end());
  return b;
}

bytes synack(uint32_t fd, endpoint4 echoed, uint16_t device_protocols, const std::string &uuid) {
  // The uuid is counted in the length because carries_uuid demands the exact total.
  bytes b = start(stun_type::synack, static_cast<uint32_t>(kSynackPayload + uuid.size()));
  le_field::put(b, fd, 4);
  put_addr(b, echoed.addr);
  le_field::put(b, echoed.port, 2);
  le_field::put(b, device_protocols, 2);
  b.insert(b.end(), uuid.begin(), uuid.end());
  return b;
}

bytes verify_code(uint32_t first_retransmit, uint32_t pair_timeout, uint64_t random) {
  // The 17 bytes are 1 + 4 + 4 + 8, which read_verify takes from offsets 5, 6, 10 and 14.
  bytes b = start(stun_type::verify_code, kVerifyPayload);
  b.push_back(kVerifyMark);
  le_field::put(b, first_retransmit, 4);
  le_field::put(b, pair_timeout, 4);
  le_field::put(b, random, 8);
  return b;
}

bytes candidate(endpoint4 first, endpoint4 cand) {
  // Both addresses go before both ports, unlike the address and port pair of a syn; read_candidate
  // relies on this.
  bytes b = start(stun_type::candidate, kCandidatePayload);
  put_addr(b, first.addr);
  put_addr(b, cand.addr);
  le_field::put(b, first.port, 2);
  le_field::put(b, cand.port, 2);
  return b;
}

bytes candidate_ack(uint64_t random) {
  bytes b = start(stun_type::candidate_ack, kCandidateAckPayload);
  b.push_back(kVerifyMark);
  le_field::put(b, random, 8);
  return b;
}

check inspect(const uint8_t *p, size_t len, head &out) {
  if (p == nullptr || len < kHeadSize)
    return check::too_short;
  const net_info h = net_info::decode(p);
  // Filled before the size checks, so the caller sees the declared head with too_big and
  // truncated; too_short leaves it untouched.
  out.type = h.type;
  out.length = h.length;
  // In 32 bits a declared 0xFFFFFFFF plus 5 would become 4 and pass both tests below.
  const uint64_t total = uint64_t{h.length} + kHeadSize;  // no 32-bit wrap
  if (total >= kMaxMessage)
    return check::too_big;
  // Bytes beyond the declared size are accepted, which lets a data datagram with length 0 carry
  // its segment.
  if (len < total)
    return check::truncated;
  return check::ok;
}

std::optional<syn_fields> read_syn(const uint8_t *p, size_t len) {
  head h;
  // inspect proves the declared payload is present. The test of h.length keeps the uuid size from
  // wrapping: 15 bytes declaring a length of 4 pass the first two tests, and 4 - 10 would be a
  // huge size.
  if (inspect(p, len, h) != check::ok || !holds(p, len, stun_type::syn, kSynFixed) || h.length < kSynFixed)
    return std::nullopt;
  syn_fields f;
  f.fd = static_cast<uint32_t>(le_field::get(p + 5, 4));
  f.dst.addr = get_addr(p + 9);
  f.dst.port = static_cast<uint16_t>(le_field::get(p + 13, 2));
  f.uuid.assign(reinterpret_cast<const char *>(p + 15), h.length - kSynFixed);
  return f;
}

std::optional<synack_fields> read_synack(const uint8_t *p, size_t len) {
  // Goes by the bytes received; a uuid after the 12 fixed bytes is ignored here and left to
  // carries_uuid.
  if (!holds(p, len, stun_type::synack, kSynackPayload))
    return std::nullopt;
  synack_fields f;
  f.fd = static_cast<uint32_t>(le_field::get(p + 5, 4));
  f.echoed.addr = get_addr(p + 9);
  f.echoed.port = static_cast<uint16_t>(le_field::get(p + 13, 2));
  f.device_protocols = static_cast<uint16_t>(le_field::get(p + 15, 2));
  return f;
}

std::optional<candidate_fields> read_candidate(const uint8_t *p, size_t len) {
  if (!holds(p, len, stun_type::candidate, kCandidatePayload))
    return std::nullopt;
  candidate_fields f;
  f.first.addr = get_addr(p + 5);
  f.cand.addr = get_addr(p + 9);
  f.first.port = static_cast<uint16_t>(le_field::get(p + 13, 2));
  f.cand.port = static_cast<uint16_t>(le_field::get(p + 15, 2));
  return f;
}

std::optional<verify_fields> read_verify(const uint8_t *p, size_t len) {
  // p[5] is the first payload byte, and holds has already proved it is there.
  if (!holds(p, len, stun_type::verify_code, kVerifyPayload) || p[5] != kVerifyMark)
    return std::nullopt;
  verify_fields f;
  f.retransmit = static_cast<uint32_t>(le_field::get(p + 6, 4));
  f.pair_timeout = static_cast<uint32_t>(le_field::get(p + 10, 4));
  f.random = le_field::get(p + 14, 8);
  return f;
}

std::optional<uint64_t> read_candidate_ack(const uint8_t *p, size_t len) {
  if (!holds(p, len, stun_type::candidate_ack, kCandidateAckPayload) || p[5] != kVerifyMark)
    return std::nullopt;
  return le_field::get(p + 6, 8);
}

bool carries_uuid(const uint8_t *p, size_t len, const std::string &uuid) {
  head h;
  if (uuid.empty() || inspect(p, len, h) != check::ok)
    return false;
  // A null has no fixed fields, so its uuid starts right after the head.
  size_t fixed = 0;
  if (h.type == stun_type::synack)
    fixed = kSynackPayload;
  else if (h.type != stun_type::null_msg)
    return false;
  // inspect has proved h.length bytes are present, so after the exact length test memcmp stays
  // inside the datagram. A synack with a 36-character uuid must declare 48 and is compared from
  // offset 17.
  return h.length == fixed + uuid.size() && std::memcmp(p + kHeadSize + fixed, uuid.data(), uuid.size()) == 0;
}

}  // namespace wz_p2p_v1::stun_msg
