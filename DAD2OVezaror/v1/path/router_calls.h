#pragma once
// What the path managers ask of the IoT router manager: router calls and punching tokens. By
// default the process-wide manager answers; tests script a subclass.

#include <cstdint>
#include <string>

#include "v1/common/call_param.h"
#include "v1/common/session_iot_mng.h"

namespace wz_p2p_v1 {

class router_calls {
 public:
  virtual ~router_calls() = default;
  virtual uint32_t call(call_param c);
  virtual int cancel(const std::string &did, uint32_t id);
  virtual int borrow_token(token_callback_info req, bool easy);
  virtual void return_token(uint32_t id, bool easy);
};

}  // namespace wz_p2p_v1
