/*
 * Passes a path's status reports to the session that owns it, and makes the paths through two
 * replaceable makers. The makers are process-wide and share one mutex, so they are installed as a
 * pair. A make call without an installed maker returns null, which the caller has to handle.
 */
#include "v1/common/path_mng.h"

#include <mutex>

#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

path_mng::path_mng(io_context &ctx, const std::string &did, const char *type_name, std::weak_ptr<client_base> owner,
                   uint32_t unique_id, std::string protocol)
    : net_base(ctx, did, type_name, std::move(owner), unique_id, true), protocol_(std::move(protocol)) {}

// The owner is held weakly, so it is locked for the length of the call. The manager pointer and id
// are overwritten whatever the caller put in, but a device id already set is kept.
int path_mng::notify_status(notify_status_info info) {
  auto s = lock_owner<session_p2p>();
  if (!s)
    return jt_p2p_session_err;
  info.mng = this;
  info.unique_id = unique_id_;
  if (info.did.empty())
    info.did = did_;
  return s->handle_port_map_status(std::move(info));
}

namespace {
std::mutex g_path_mutex;
path_factory::turn_maker g_turn;
path_factory::stun_maker g_stun;
}  // namespace

void path_factory::install(turn_maker turn, stun_maker stun) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_turn = std::move(turn);
  g_stun = std::move(stun);
}

bool path_factory::install_if_none(turn_maker turn, stun_maker stun) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  // One installed maker is enough to refuse both; test and assignment share the lock, so two
  // callers cannot both succeed.
  if (g_turn || g_stun)
    return false;
  g_turn = std::move(turn);
  g_stun = std::move(stun);
  return true;
}

std::shared_ptr<session_turn_mng> path_factory::make_turn(io_context &ctx, const std::string &did,
                                                          std::weak_ptr<client_base> owner, uint32_t id,
                                                          const std::string &protocol) {
  turn_maker m;
  {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    m = g_turn;
  }
  // The maker runs on a copy outside the lock, so it may use the factory itself.
  return m ? m(ctx, did, std::move(owner), id, protocol) : nullptr;
}

std::shared_ptr<session_stun_mng> path_factory::make_stun(io_context &ctx, const std::string &did,
                                                          std::weak_ptr<client_base> owner, uint32_t id,
                                                          const std::string &protocol, uint32_t index, bool easy) {
  stun_maker m;
  {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    m = g_stun;
  }
  return m ? m(ctx, did, std::move(owner), id, protocol, index, easy) : nullptr;
}

}  // namespace wz_p2p_v1
