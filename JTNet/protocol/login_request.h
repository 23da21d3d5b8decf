// The private-protocol login request and the relay prefix written in front of a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wznet {

constexpr size_t kLoginShortSize = 96;
constexpr size_t kLoginLongSize = 368;
constexpr size_t kLoginTextField = 36;

// The login message (head and body) for the variant's message type. None when the user name or
// the password does not fit its field: cutting either would log in as someone else.
std::optional<std::vector<uint8_t>> make_login_request(uint32_t value, int variant, uint8_t byte,
                                                       const std::string& user,
                                                       const std::string& password, bool long_form);

// The relay prefix for text ("empty" for an empty text) when relay is set, else nothing.
std::vector<uint8_t> make_relay_prefix(bool relay, const std::string& text);

// Message type of the login request of a variant.
uint16_t login_main_of_variant(int variant);

}  // namespace wznet
