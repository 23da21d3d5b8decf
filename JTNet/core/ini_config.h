// Reads "JTNet.ini": the log path, the fifteen log switches and the TLS pin file
// (section "JTNetTls", key "pin_file").
#pragma once

#include <string>

namespace wznet {

// Sets the switches from the file at path and returns its "log_path". A file that cannot be
// read or has a malformed line changes nothing and gives an empty path.
std::string apply_ini_config(const std::string& path);

}  // namespace wznet
