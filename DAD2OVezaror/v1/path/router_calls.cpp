/*
 * Forwards router calls and token requests to the single session_iot_mng instance and keeps no
 * state, so ids returned by call can be cancelled through another router_calls object.
 */
#include "v1/path/router_calls.h"

namespace wz_p2p_v1 {

uint32_t router_calls::call(call_param c) { return session_iot_mng::instance().call(std::move(c)); }
int router_calls::cancel(const std::string &did, uint32_t id) { return session_iot_mng::instance().cancel(did, id); }
int router_calls::borrow_token(token_callback_info req, bool easy) {
  return session_iot_mng::instance().borrow_token(std::move(req), easy);
}
void router_calls::return_token(uint32_t id, bool easy) { session_iot_mng::instance().return_token(id, easy); }

}  // namespace wz_p2p_v1
