/*
 * Builds the concrete relay and punching managers as shared pointers to their abstract types and
 * registers the two makers in path_factory. One entry point installs them unconditionally, the
 * other goes through install_if_none and passes on its result.
 */
#include "v1/path/path_engines.h"

#include "v1/stun/session_stun_mng_impl.h"
#include "v1/turn/session_turn_mng_impl.h"

namespace wz_p2p_v1 {

namespace {
std::shared_ptr<session_turn_mng> make_turn(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                                            uint32_t id, const std::string &protocol) {
  // The weak owner is moved on, so the manager does not keep its client alive.
  return std::make_shared<session_turn_mng_impl>(ctx, did, std::move(owner), id, protocol);
}
std::shared_ptr<session_stun_mng> make_stun(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                                            uint32_t id, const std::string &protocol, uint32_t index, bool easy) {
  return std::make_shared<session_stun_mng_impl>(ctx, did, std::move(owner), id, protocol, index, easy);
}
}  // namespace

void install_path_engines() { path_factory::install(make_turn, make_stun); }

bool install_default_path_engines() { return path_factory::install_if_none(make_turn, make_stun); }

}  // namespace wz_p2p_v1
