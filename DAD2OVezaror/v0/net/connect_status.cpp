/*
 * Turns a numeric connection status into the text used in log lines, by indexing a table with the
 * value. Position is the only link between the two, so the table must keep the order of the enum.
 */
#include "v0/net/connect_status.h"

namespace wz_p2p {

const char* connect_status_name(int s) {
  static const char* const names[] = {
      "net_uninitialized", "net_unknown",        "net_resolveing",
      "net_connecting",    "net_handshaking",    "net_accepted",
      "net_connected",     "net_send_ready",     "net_closed",
      "net_resolve_err",   "net_set_option_err", "net_bind_err",
      "net_listen_err",    "net_accept_err",     "net_handshake_err",
      "net_connect_err",   "net_send_err",       "net_recv_err",
      "net_async_timer_timeout_err", "net_send_timeout_err", "net_recv_timeout_err",
      "net_heart_beat_timeout_err",  "net_packer_err",       "net_unpacker_err",
      "net_create_tcp_session_err",  "net_buf_append_err",   "net_resize_recv_buf_err",
      "net_sid_err"};
  // Stops the build on a missing or extra name, though not on two swapped ones.
  static_assert(sizeof names / sizeof names[0] == 28);
  return s >= 0 && s < 28 ? names[s] : "net_unknown";
}

}  // namespace wz_p2p
