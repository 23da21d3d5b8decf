/*
 * Brings up the router connection and cuts the bytes it receives into frames for the manager.
 * start_private takes an address from the domain_search cache, or fetches the list over HTTPS and
 * lets on_fetch fill the cache and look again; with an address the connection starts, without one
 * the session stops. Readiness and close go through handle_net_status, which also ends the fetch.
 * The manager is held weakly and locked for each report.
 */
#include "v1/common/session_iot.h"

#include "jt_p2p_error_code.h"
#include "v1/common/call_param.h"
#include "v1/common/domain_search.h"
#include "shared/log.h"
#include "v1/common/session_https.h"

namespace wz_p2p_v1 {

session_iot::session_iot(io_context &ctx, const std::string &id, std::weak_ptr<iot_session_owner> manager)
    : client_net_tcp(ctx, id, "session_iot", {}), manager_(std::move(manager)) {}

session_iot::~session_iot() = default;

void session_iot::start_private(const char *msg, uint32_t delay_ms) {
  const auto ep = domain_search::instance().get_one(locator_);
  if (ep.port() != 0) {
    P2P_LOG(tag::net, info, "[{}] <domain_search>, with_endpoint_exist", identity_);
    set_endpoint(ep);
    start(msg, delay_ms);
    return;
  }
  P2P_LOG(tag::net, info, "[{}] <domain_search>, with_new_one_begin", identity_);
  // Set before the fetch starts: on_fetch drops a result that arrives while this is false.
  fetching_ = true;
  fetch_ = std::make_shared<session_https>(ctx_);
  std::string host, target;
  split_locator(locator_, host, target);
  // The delay is spent on the fetch, so on_fetch starts the connection with 0. The callback holds
  // the session alive and copies msg, whose buffer need not outlast this call.
  fetch_->start(host, 443, target,
                [self = self(), m = std::string(msg ? msg : "")](session_https *s, int code, std::string_view text) {
                  self->on_fetch(s, code, std::string(text), m);
                },
                delay_ms);
}

void session_iot::on_fetch(session_https *s, int code, const std::string &text, const std::string &msg) {
  if (!fetching_) {
    P2P_LOG(tag::net, info, "[{}] <domain_search>, with_new_one_end, failed, app_running:false", identity_);
    return;
  }
  bool valid = false;
  // A body counts only from the fetch that is current, but the cache is asked again below in any
  // case, so an address stored meanwhile still serves after a failed fetch.
  if (s == fetch_.get() && code == 200 && !text.empty())
    valid = domain_search::instance().update_from_json(locator_, text, false);
  const auto ep = domain_search::instance().get_one(locator_);
  const std::string ret = code == 200 ? std::string("success") : mask_secrets(text);
  if (ep.port() != 0) {
    P2P_LOG(tag::none, info, "<domain_search>, with_new_one_end, success, valid:{}, ret:{}", valid, ret);
    set_endpoint(ep);
    start(msg.c_str(), 0);
    return;
  }
  const size_t dot = locator_.find('.');
  P2P_LOG(tag::none, info, "<domain_search>, with_new_one_end, failed, valid:{}, domain:{}, ret:{}", valid,
          dot == std::string::npos ? std::string("empty") : locator_.substr(0, dot), ret);
  // Read before stop, which may change it.
  const bool was_running = running_;
  stop("domain_search_with_new_one_end_failed", {}, 0, true);
  if (!was_running)
    handle_net_status(client_status::close);  // the manager always hears of the failure
}

int session_iot::handle_net_status(uint32_t status) {
  if (status != client_status::send_ready && status != client_status::close)
    return 0;
  end_fetch();
  int r = 0;
  if (auto m = manager_.lock())
    r = m->handle_session_iot_net_status(did_, unique_id_, status);
  P2P_LOG(tag::net, info, "[{}] <handle_net_status>, status:{}, ret:{}", identity_, client_status_name(status), r);
  return r;
}

// Stopped while it fetched the router list (or waited to): the fetch, and its delay timer that
// would keep the loop busy after the library's end, go with it.
void session_iot::stop_unstarted_in_loop() { end_fetch(); }

void session_iot::end_fetch() {
  // Cleared first, so a result still on its way is ignored. A second call finds nothing to do.
  fetching_ = false;
  if (fetch_) {
    fetch_->stop();
    fetch_.reset();
  }
}

// Writes no bytes: being asked for data is itself taken as the sign that the connection can send.
int session_iot::packer(buffer &) { return process_net_status(client_status::send_ready); }

int session_iot::packer_heart_beat(buffer &out) {
  P2P_LOG(tag::net, info, "[{}] <packer_heart_beat>", identity_);
  if (out.ensure_writable_bytes(net_head::kSize) != 0)
    return 0;
  net_head{}.encode(out.begin_write());
  out.update_write_index(net_head::kSize);
  return 0;
}

// Hands over whole frames and leaves a partial one for the next call. With 108 bytes held and a
// first frame of 60, 48 stay; if the next frame needs 100, it returns 0 and waits.
int session_iot::unpacker(buffer &in, bool &live) {
  live = true;
  while (in.readable_bytes() >= net_head::kSize) {
    const net_head h = net_head::decode(in.peek());
    const uint64_t total = h.frame_size();
    int r = 0;
    // Checked before waiting for more bytes, so an oversized head fails at once instead of filling
    // the buffer.
    if (total > net_head::kMaxFrame) {
      r = jt_p2p_body_size_bigger_than_16m;
    } else if (in.readable_bytes() < total) {
      return 0;
    } else {
      auto m = manager_.lock();
      // The frame is passed in place, so the read index moves on only after the handler has
      // returned 0.
      r = m ? m->handle_session_iot_msg(did_, unique_id_, in.peek(), static_cast<size_t>(total)) : jt_p2p_iot_closed;
      if (r == 0) {
        in.update_read_index(static_cast<size_t>(total));
        continue;
      }
    }
    P2P_LOG(tag::net, err, "[{}] <unpacker> err, ret:{}", identity_, r);
    return r;
  }
  return 0;
}

}  // namespace wz_p2p_v1
