// A device session for tests whose operations succeed without doing anything and whose
// notifications are dropped: a test's own session overrides only what it records.
#pragma once

#include "v0/session/p2p_session_base.h"

namespace v0test {

class idle_session : public wz_p2p::p2p_session_base {
 public:
  int init(const char*) override { return 0; }
  int uninit(const char*) override { return 0; }
  int start_connect(const char*) override { return 0; }
  int stop_connect(const char*) override { return 0; }
  int start_port_mapping(const char*) override { return 0; }
  int stop_port_mapping(const char*) override { return 0; }
  int status(JT_P2P_STATUS*) override { return 0; }
  void end(int) override {}
  void connect_notify(jt_p2p_error_code, unsigned, wz_p2p::map_info&&) override {}
  void local_server_notify(jt_p2p_error_code, unsigned, uint32_t) override {}
  void map_notify(jt_p2p_error_code, unsigned, wz_p2p::map_info&&, uint32_t) override {}
};

}  // namespace v0test
