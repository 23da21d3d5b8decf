/*
 * Converts device addresses between text and binary, with IPv4 values in host byte order so that
 * base plus index arithmetic works.
 */
#include "Device.h"

#include <arpa/inet.h>

#include <cstdio>

namespace devsim {

std::string Device::macText() const {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

std::string ipv4Text(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

bool parseIpv4(const std::string& text, uint32_t* hostOrder) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *hostOrder = ntohl(a.s_addr);
  return true;
}

bool parseMac(const std::string& text, std::array<uint8_t, 6>* mac) {
  unsigned v[6];
  char tail;
  // tail catches trailing text: 02:4a:54:00:00:01x converts seven items and 02:00:00:00:00 only
  // five, so both are refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    // %x also reads larger numbers such as 1ff, which do not fit a byte.
    if (v[i] > 255) return false;
    (*mac)[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

}  // namespace devsim
