// The v0 device session behind one flat-API handle: start_connect races the online check against
// the LAN search under a time-out; start_port_mapping races the relay against the hole-punching
// path (unless the LAN already answered), keeps the first success, stops the others, and opens
// the loopback listener of the mapping. Everything but the two waits runs on the v0 I/O thread.
//
// Calls may come from several threads at once. Every thread in start_connect gets the answer of
// the attempt in progress (a later call restarts the attempt, and its time-out never outlasts
// one already running; a start refused arms none); a start_port_mapping while another runs is
// refused with -17, as one session has one listener. A stop ends every wait it finds, and a
// mapping stopped between its two waits opens no listener. Waiters are filed on the I/O thread,
// in order with the stops.
//
// A mapping that ends without a path (a stop, or both paths failed) leaves nothing running and
// no result behind: the next one starts its paths afresh and waits for them. Only a path's
// success stays recorded, so a mapping after a successful one opens its listener at once. A
// listener's, relay's or punch's report counts only while its reporter is the session's current
// one of its kind (tied by the reporter's seq): a stopped mapping's late failure or success never
// settles the next mapping. An online or LAN answer counts only while the session still asks that
// manager: after stop_connect a late LAN answer does not make a waiting mapping a LAN one.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/waiters.h"
#include "v0/common/io_service.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/session_paths.h"

namespace wz_p2p {

class local_tcp_server;
class turn_iot_calls;

class p2p_session_v0 : public p2p_session_base {
 public:
  struct paths {
    std::shared_ptr<online_check> iot;
    std::shared_ptr<lan_search> lan;
    mapping_path_factory make_turn;  // may be empty: that path is then never started
    mapping_path_factory make_stun;
    std::shared_ptr<turn_iot_calls> turn_iot;  // what relay connections of the mapping ask
  };
  p2p_session_v0(io_service& service, paths p);
  ~p2p_session_v0() override;

  int init(const char* json) override;
  int uninit(const char* json) override;
  int start_connect(const char* json) override;
  int stop_connect(const char* json) override;
  int start_port_mapping(const char* json) override;
  int stop_port_mapping(const char* json) override;
  int status(JT_P2P_STATUS* out) override;
  void end(int code) override;
  void connect_notify(jt_p2p_error_code code, unsigned by, map_info&& info) override;
  void local_server_notify(jt_p2p_error_code code, unsigned by, uint32_t listener) override;
  void map_notify(jt_p2p_error_code code, unsigned by, map_info&& info, uint32_t path) override;

  // The protocol bit of a v0 protocol name (0 for any other text).
  static uint32_t protocol_bit(const std::string& name);

 private:
  int start_connect_private(const char* json);
  void arm_connect_timer(int timeout_ms);
  void end_connect_timer();
  int await(const std::shared_ptr<wz_p2p_v1::waiter>& w, wz_p2p_v1::waiter_list& list, const char* name);
  bool enter_mapping();
  void leave_mapping();
  void connect_notify_private(int code, unsigned by, map_info& info);
  int start_port_mapping_private(const char* json);
  int start_all_session();
  void stop_paths(unsigned reason);
  void map_notify_private(int code, unsigned by, map_info& info, bool lock);
  bool is_current_path(unsigned by, uint32_t path) const;
  bool still_asks(unsigned by) const;
  int find_lan_protocol();
  int start_local_server();
  void local_server_notify_private(int code, unsigned by);
  // Both end what waits with code: -23 for a stop, the library's end code at its end.
  void stop_connect_private(int code = jt_p2p_app_stopped);
  void stop_port_mapping_private(int code = jt_p2p_app_stopped);
  void leave_iot();
  void leave_lan();
  std::string prefix() const;
  std::shared_ptr<p2p_session_v0> self();

  io_service& io_service_;
  std::shared_ptr<online_check> iot_manager_;
  std::shared_ptr<lan_search> multicast_manager_;
  mapping_path_factory make_turn_, make_stun_;
  std::shared_ptr<turn_iot_calls> turn_iot_;
  std::shared_ptr<mapping_path> turn_manager_, stun_manager_;
  std::shared_ptr<local_tcp_server> local_server_;
  std::string id_;
  std::string type_ = "ses_p2p ";
  int local_port_ = 0;
  std::string remote_port_;
  std::mutex mutex_;
  uint32_t success_index_ = 0;
  // The threads in start_connect, in the first and in the second wait of start_port_mapping.
  wz_p2p_v1::waiter_list conn_waiters_, map_waiters_, local_server_waiters_;
  int conn_result_ = jt_p2p_unknown;
  int map_result_ = jt_p2p_unknown;  // unknown, or the answer of the path that won
  bool mapping_busy_ = false;   // a start_port_mapping runs
  uint32_t mapping_stops_ = 0;  // stop_port_mapping runs so far (I/O thread)
  bool turn_failed_ = false, stun_failed_ = false;
  bool ended_ = false;  // by the library's end: no connect or mapping starts after it (I/O thread)
  map_info map_info_;
  // The time-out of the connect attempt in progress: armed by an accepted start, ended with the
  // attempt (an answer, the time-out, a stop), never left to end a later attempt.
  std::shared_ptr<boost::asio::steady_timer> connect_timer_;
};

}  // namespace wz_p2p
