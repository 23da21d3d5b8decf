// What travels between the v0 IoT side (client_manager_iot, its region objects and IoT server
// sessions) and the components that ask it: the request records, and the two small interfaces
// through which relay and punch answers are handed on. The relay manager (client_manager_turn)
// and the punch manager (client_manager_stun) implement the requester interfaces; the IoT manager
// implements the service interfaces they call. All calls run on the v0 I/O thread.
#pragma once

#include <iot_punch.pb.h>
#include <iot_turn.pb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace wz_p2p {

class p2p_session_base;

// A relay manager as the IoT side sees it.
class iot_turn_requester {
 public:
  virtual ~iot_turn_requester() = default;
  // The manager's sequence number: the request index the IoT server echoes.
  virtual uint32_t iot_index() const = 0;
  // The server's relay list for the manager's device (at most once per request).
  virtual void handle_iot_response(iot_turn::TurnInfo&& info) = 0;
};

// A hole-punching manager as the IoT side sees it.
class iot_stun_requester {
 public:
  virtual ~iot_stun_requester() = default;
  virtual uint32_t iot_index() const = 0;
  // The punch answer, then any number of further device candidates, until remove_session_stun.
  virtual void handle_iot_response(iot_punch::PunchRep&& rep) = 0;
  virtual void handle_iot_response(iot_punch::CandRep&& rep) = 0;
};

// What a relay manager asks of the IoT side.
class iot_turn_service {
 public:
  virtual ~iot_turn_service() = default;
  // -31 for an id that is not valid; else 0, and the answer comes through handle_iot_response.
  virtual int get_turn_server_addr(std::shared_ptr<iot_turn_requester> m, std::string id) = 0;
  // Milliseconds the relay path waits after its start before it asks for relay servers.
  virtual unsigned turn_after_punch_timer(const std::string& id) = 0;
  virtual void report_turn_log(iot_turn::ReportLog&& log, std::string id) = 0;
  virtual void remove_session_turn(uint32_t index, std::string id) = 0;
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
  std::weak_ptr<iot_turn_requester> manager;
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
