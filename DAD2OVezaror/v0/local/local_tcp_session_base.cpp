/*
 * Holds the application's bytes in pending_ until its path can carry them. unpacker inspects the
 * start of the stream, queues each read and hands the queue over if the path is ready;
 * trigger_send_local_session_frame_data flushes what came earlier.
 */
#include "v0/local/local_tcp_session_base.h"

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/take_readable.h"
#include "v0/local/app_first_bytes.h"
#include "shared/log.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_local_tcp_session_base_calls{0};
}  // namespace

local_tcp_session_base::local_tcp_session_base(std::string id, std::string type, io_service& service)
    : tcp_client(service) {
  id_ = std::move(id);
  type_ = std::move(type);
  no_read_timeout_ = true;
}

std::string local_tcp_session_base::debug_text() const {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  return debug_text_;
}

int local_tcp_session_base::handle_connect_status(connect_status s) {
  if (s == net_accepted || s == net_connected) return open_path();
  if (s == net_unknown || s >= net_closed) {
    // Several failure statuses may follow one another; the flag lets only the first end the path,
    // until sub_clear_all resets it.
    if (failure_handled_) return 0;
    failure_handled_ = true;
    close_path();
  }
  return 0;
}

void local_tcp_session_base::trigger_send_local_session_frame_data() {
  auto self = std::static_pointer_cast<local_tcp_session_base>(shared_from_this());
  post_call(service(), self, g_local_tcp_session_base_calls, "trigger_send_local_session_frame_data", __LINE__, [self] {
    self->process_connect_status(net_send_ready);
    if (!self->pending_.empty() && self->has_path() && self->hand_over() != 0)
      self->safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
  });
}

int local_tcp_session_base::hand_over() {
  const int r = send_to_path(pending_);
  // Reset only on success, because a refused queue may keep its buffers and they must still count
  // toward kMaxPending.
  if (r == 0) pending_bytes_ = 0;
  return r;
}

int local_tcp_session_base::inspect(buffer& b) {
  std::string text;
  const int rc = inspect_first_bytes(b, &text);
  if (rc == 0 && !text.empty()) {
    // Masked first, so the log and debug_text() both get the masked form.
    text = wz_p2p_v1::mask_request_query(text);
    P2P_LOG0(tag::v0, info, "{} {}dbg_msg:{}", log_prefix(this, id_, type_), debug_log_label(), text);
    std::lock_guard<std::mutex> lock(debug_mutex_);
    debug_text_ = text;
  }
  return rc;
}

int local_tcp_session_base::unpacker(buffer& b) {
  if (!first_data_seen_) {
    const int rc = inspect(b);
    // first_data_seen_ stays false, so the next read inspects the longer buffer from its start
    // again.
    if (rc == 1) return 0;
    if (rc < 0) return -1;
    first_data_seen_ = true;
  }
  // Counted before take_readable, which empties b; it is 0 when a debug header was all that
  // arrived.
  const uint64_t n = b.readable_bytes();
  if (n == 0) return 0;
  // A sum equal to the limit passes: 4194000 bytes queued plus 304 is accepted, plus 305 is
  // refused.
  if (pending_bytes_ + n > kMaxPending) return -1;  // the path does not take what is queued
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  pending_.push(std::move(*out));
  pending_bytes_ += n;
  if (status() == net_send_ready && has_path()) return hand_over();
  return 0;
}

}  // namespace wz_p2p
