// What travels between the v0 IoT side (client_manager_iot, its region objects and IoT server
// sessions) and the components that ask it: the request records, and the interfaces through which
// punch answers are handed on (the relay side's pair is in v0/turn/turn_iot_calls.h). The punch
// manager (client_manager_stun) implements the requester interface; the IoT manager implements
// the service interface it calls. All calls run on the v0 I/O thread.
#pragma once

#include <iot_punch.pb.h>
#include <iot_turn.pb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "v0/turn/turn_iot_calls.h"

namespace wz_p2p {

class p2p_session_base;

// A hole-punching manager as the IoT side sees it.
class iot_stun_requester {
 public:
  virtual ~iot_stun_requester() = default;
  virtual uint32_t iot_index() const = 0;
  // The punch answer, then any number of further device candidates, until remove_session_stun.
  virtual void handle_iot_response(iot_punch::PunchRep&& rep) = 0;
  virtual void handle_iot_response(iot_punch::CandRep&& rep) = 0;
};

// What a hole-punching manager (and its punch session) asks of the IoT side.
class iot_stun_service {
 public:
  virtual ~iot_stun_service() = default;
  // -31 for an id that is not valid; else 0. local_port is the punch socket's UDP port.
  virtual int get_stun_server_addr(std::shared_ptr<iot_stun_requester> m, std::string id, uint16_t local_port) = 0;
  virtual void report_stun_log(iot_punch::PunchState&& state, std::string id) = 0;
  virtual void remove_session_stun(uint32_t index, std::string id) = 0;
};

// Request records, moved from the region object into its IoT server session.
struct _info_base_ {
  std::weak_ptr<p2p_session_base> session;
  uint32_t index = 0;
  std::string id;
  int timeout_ms = 0;  // carried only: the device session keeps its own timer
};

struct _info_turn_ {
  std::weak_ptr<turn_requester> manager;
  uint32_t index = 0;
  std::string id;
};

struct _info_stun_ {
  std::weak_ptr<iot_stun_requester> manager;
  uint32_t index = 0;
  std::string id;
  uint16_t port = 0;
};

}  // namespace wz_p2p
