// The interface through which every v0 path reports to its device session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "jt_p2p_error_code.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v0/session/map_info.h"

namespace wz_p2p {

// One address of the device: an IP literal (or name) and the TCP port of the mapped service.
struct _ip_addr_info_ {
  std::string ip;
  uint32_t port = 0;
};

class p2p_session_base : public p2p_session, public std::enable_shared_from_this<p2p_session_base> {
 public:
  p2p_session_base() : seq_(next_seq()) {}
  // The unsigned value of each notification is a call_by value.
  virtual void connect_notify(jt_p2p_error_code code, unsigned by, map_info&& info) = 0;
  // listener: the reporting listener's seq. A listener stopped before it reported still reports
  // later, when the session may already wait on its successor.
  virtual void local_server_notify(jt_p2p_error_code code, unsigned by, uint32_t listener) = 0;
  // path: the seq of the reporting relay or punch manager. A path stopped before it reported
  // still reports later, when the session may already race the paths of its next mapping.
  virtual void map_notify(jt_p2p_error_code code, unsigned by, map_info&& info, uint32_t path) = 0;

  const uint32_t seq_;

 private:
  static uint32_t next_seq() {
    static std::atomic<uint32_t> counter{0};
    return ++counter;
  }
};

}  // namespace wz_p2p
