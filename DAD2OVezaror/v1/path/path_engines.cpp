#include "v1/path/path_engines.h"

#include "v1/stun/session_stun_mng_impl.h"
#include "v1/turn/session_turn_mng_impl.h"

namespace wz_p2p_v1 {

void install_path_engines() {
  path_factory::install(
      [](io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id,
         const std::string &protocol) -> std::shared_ptr<session_turn_mng> {
        return std::make_shared<session_turn_mng_impl>(ctx, did, std::move(owner), id, protocol);
      },
      [](io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id,
         const std::string &protocol, uint32_t index, bool easy) -> std::shared_ptr<session_stun_mng> {
        return std::make_shared<session_stun_mng_impl>(ctx, did, std::move(owner), id, protocol, index, easy);
      });
}

}  // namespace wz_p2p_v1
