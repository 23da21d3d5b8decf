#pragma once
// protoc as the independent reference: --encode of text-format values and --decode_raw of bytes.

#include <string>

namespace p2ptest {

// Raw bytes of `text` encoded as `type` from `file` of the schema folder; "" and *ok false on error.
std::string protoc_encode(const std::string& file, const std::string& type, const std::string& text,
                          bool* ok);
// protoc --decode_raw output for `bytes`.
std::string protoc_decode_raw(const std::string& bytes, bool* ok);

std::string bytes(std::initializer_list<int> b);

}  // namespace p2ptest
