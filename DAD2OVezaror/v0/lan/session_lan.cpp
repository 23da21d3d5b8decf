/*
 * Runs one of the manager's competing TCP connections and links it to the application connection
 * if it wins. handle_connect_status reports the outcome to the manager; a refusal cuts the link to
 * the application, while acceptance triggers the flush of its waiting bytes. After that unpacker
 * passes on what the device sends and send_queue writes what the application sends. Both links are
 * weak, so this object keeps neither side alive.
 */
#include "v0/lan/session_lan.h"

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/lan/take_readable.h"
#include "v0/local/local_tcp_session_lan.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_session_lan_calls{0};
}

session_lan::session_lan(std::string id, io_service& service, const std::shared_ptr<client_manager_lan>& manager,
                         std::weak_ptr<local_tcp_session_lan> local)
    : tcp_client(service), manager_(manager), local_session_(std::move(local)) {
  id_ = std::move(id);
  type_ = "lan_cli ";
  P2P_LOG0(tag::v0, info, "{} <session_lan> create", log_prefix(this, id_, type_));
}

session_lan::~session_lan() { P2P_LOG0(tag::v0, info, "{} <session_lan> destroy", log_prefix(this, id_, type_)); }

int session_lan::packer(buffer&) {
  auto self = std::static_pointer_cast<session_lan>(shared_from_this());
  // With no handshake to write, the buffer stays untouched and readiness is posted as the next
  // status.
  post_call(service(), self, g_session_lan_calls, "packer", __LINE__, [self] { self->process_connect_status(net_send_ready); });
  return 0;
}

int session_lan::packer_heart_beat(buffer&) { return 0; }

int session_lan::handle_connect_status(connect_status s) {
  if (!outcome_.first(s)) return 0;
  const bool ready = s == net_send_ready;
  if (auto m = manager_.lock()) {
    // Released before the report, so the manager is asked at most once.
    manager_.reset();
    const int r = m->connect_notify(ready, std::static_pointer_cast<session_lan>(shared_from_this()));
    if (r != 0) {
      local_session_.reset();  // turned down: never touches the application connection
      return r;
    }
  }
  if (auto local = local_session_.lock()) {
    if (ready) {
      local->trigger_send_local_session_frame_data();
    } else {
      local->safe_call_stop("session_lan <handle_connect_status> err <safe_call_stop>");
      local_session_.reset();
    }
  }
  return 0;
}

int session_lan::unpacker(buffer& b) {
  if (!recv_logged_) {
    P2P_LOG0(tag::v0, info, "{} recv data", log_prefix(this, id_, type_));
    recv_logged_ = true;
  }
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  auto local = local_session_.lock();
  // The link is empty after a refusal or once the application connection is gone; the bytes then
  // have no receiver and the read fails.
  if (!local) return -1;
  return local->send_from_outside(std::move(*out));
}

void session_lan::send_queue(std::queue<buffer>&& q) { send_in_loop_queue(std::move(q)); }

}  // namespace wz_p2p
