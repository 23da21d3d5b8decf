// Standard base64 with padding and no line breaks, both ways.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace multicast {

std::string base64Encode(const std::string& bytes);
// Strict: standard alphabet, length a multiple of 4, '=' only at the end, no whitespace.
// Refuses output longer than `maxBytes`.
std::optional<std::string> base64Decode(const std::string& text, size_t maxBytes = 1024);

}  // namespace multicast
