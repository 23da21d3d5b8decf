// Paths the SDK derives at start-up.
#pragma once

#include <string>

// Directory of the running executable, without a trailing separator.
std::string get_ios_home_path();
// Target of the broadcast search.
std::string get_ios_boardcast_addr();

namespace wznet {

// Log directory of a log path: everything up to and including its last "/"; empty without one.
std::string log_dir_of_log_path(const std::string& log_path);

}  // namespace wznet
