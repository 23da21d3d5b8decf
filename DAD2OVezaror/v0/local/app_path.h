// What an application connection to a mapped port needs of the path manager that carries it
// (the LAN manager or the relay manager): handing the waiting bytes over, and ending the path.
#pragma once

#include <queue>

#include "v0/common/buffer.h"

namespace wz_p2p {

class app_path {
 public:
  virtual ~app_path() = default;
  // -1 when not running (the queue keeps its buffers); else moves the queue out and returns 0.
  [[nodiscard]] virtual int send_from_outside(std::queue<buffer>& q) = 0;
  // reason: a call_by value.
  virtual void stop(unsigned reason) = 0;
};

}  // namespace wz_p2p
