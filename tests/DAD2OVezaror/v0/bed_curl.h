// How the v0 bed tests check a mapping end to end: curl in the bed's client LAN posts to devsim's
// web API through the mapped loopback port, and the reply must be the device's login range.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "NatBed.h"

namespace v0test {

// A file in the test folder of this process only: the bed tests run side by side.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// POSTs "{}" to /API/Login/Range at 127.0.0.1:port; curl gives up after max_time and the run is
// waited for twice that. out gets what curl printed. curl's exit status.
inline int curl_login_range(const netbed::NatBed& bed, int port, const std::string& out,
                            std::chrono::seconds max_time) {
  return bed.run(netbed::NatBed::Side::Client,
                 {"curl", "-s", "--max-time", std::to_string(max_time.count()), "-X", "POST", "-d", "{}",
                  "http://127.0.0.1:" + std::to_string(port) + "/API/Login/Range"},
                 2 * max_time, out);
}

// Whether a reply is devsim's login range.
inline bool is_login_range(const std::string& reply) {
  return reply.find("\"default_username\"") != std::string::npos;
}

}  // namespace v0test
