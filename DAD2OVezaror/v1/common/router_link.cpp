/*
 * Gives sessions one replaceable access point to the IoT router manager. The default link holds no
 * state and forwards each call to the manager singleton, while an installed link takes its place
 * for later current calls. A mutex guards the shared pointer.
 */
#include "v1/common/router_link.h"

#include <mutex>

#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

namespace {

class manager_link : public router_link {
 public:
  int subscribe(const std::string &did, uint32_t id, std::weak_ptr<session_p2p> sess) override {
    return session_iot_mng::instance().subscribe_did(did, id, std::move(sess));
  }
  int unsubscribe(const std::string &did, uint32_t id) override {
    return session_iot_mng::instance().unsubscribe_did(did, id);
  }
  void add_complex_stun(uint32_t id, std::shared_ptr<session_p2p> sess) override {
    session_iot_mng::instance().add_complex_stun(id, std::move(sess));
  }
  void regions(const std::string &did, std::string &list, std::string &current) override {
    session_iot_mng::instance().get_regions_list_and_current_region(did, list, current);
  }
};

std::mutex g_router_mutex;
std::shared_ptr<router_link> g_link;

}  // namespace

void router_link::install(std::shared_ptr<router_link> link) {
  std::lock_guard<std::mutex> lock(g_router_mutex);
  g_link = std::move(link);
}

std::shared_ptr<router_link> router_link::current() {
  std::lock_guard<std::mutex> lock(g_router_mutex);
  // The default is made on first use and again after install(nullptr). Callers get a shared
  // pointer, so a link they hold outlives its replacement.
  if (!g_link)
    g_link = std::make_shared<manager_link>();
  return g_link;
}

}  // namespace wz_p2p_v1
