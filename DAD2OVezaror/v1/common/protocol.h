#pragma once
// The application protocols of a port mapping in their two bit numberings: the device set (what
// the device offers; u16) and the application set (what the status record reports; u32).

#include <cstdint>
#include <string>
#include <vector>

namespace wz_p2p_v1 {

uint16_t convert_string_to_dev_protocol(const std::string &name);
uint32_t convert_string_to_wz_protocol(const std::string &name);
uint32_t convert_dev_protocol_to_wz_protocol(uint16_t dev);
uint16_t convert_wz_protocol_to_dev_protocol(uint32_t app);
std::vector<std::string> convert_dev_protocol_to_string(uint16_t dev);
std::vector<std::string> convert_wz_protocol_to_string(uint32_t app);

// Picks the protocol to use: 0 with its single device bit in chosen, or -50 with chosen 0.
int handle_protocol(uint16_t dev_protocols, const std::string &app_protocol, uint16_t &chosen);

}  // namespace wz_p2p_v1
