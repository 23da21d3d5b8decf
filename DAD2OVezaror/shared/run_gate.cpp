/*
 * Numbers runs under the mutex file_if_open holds, so no run changes between its check and its
 * filing.
 */
#include "shared/run_gate.h"

namespace wz_p2p_v1 {

run_gate &run_gate::instance() {
  static run_gate gate;
  return gate;
}

void run_gate::open() {
  std::lock_guard<std::mutex> l(mutex_);
  open_ = ++last_;
}

void run_gate::close() {
  std::lock_guard<std::mutex> l(mutex_);
  open_ = 0;
}

}  // namespace wz_p2p_v1
