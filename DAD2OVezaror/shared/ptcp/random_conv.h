// wz_ptcp::helper::random_conv: the process-wide source of channel numbers for both protocol
// versions' multiplexers: the C library generator, seeded once with the time.
#pragma once

#include <cstdint>

namespace wz_ptcp {

namespace helper {

class random_conv {
 public:
  static random_conv& instance();
  uint32_t next();

 private:
  random_conv();
};

}  // namespace helper

}  // namespace wz_ptcp
