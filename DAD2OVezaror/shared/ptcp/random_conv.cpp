/*
 * Hands out numbers from 0 to at most 2147483646; one mutex covers the generator call, so threads
 * calling next() take their turns.
 */
#include "shared/ptcp/random_conv.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace wz_ptcp {

helper::random_conv& helper::random_conv::instance() {
  static random_conv r;
  return r;
}

helper::random_conv::random_conv() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

uint32_t helper::random_conv::next() {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  return static_cast<uint32_t>(std::rand() % 2147483647);
}

}  // namespace wz_ptcp
