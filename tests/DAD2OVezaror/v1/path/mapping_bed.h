// A whole v1 port mapping in the NAT test bed: the router (TLS), two STUN servers and the relay
// of p2psim in the WAN, devsim with its web API and its v1 P2P end in the device LAN, and the
// library, started through its flat API in the client LAN, mapping a loopback port there.
//
//   MappingBed b(NatBed::Variant::PortPreserving);
//   if (!b.ok()) ...                         // b.skip_reason() when the bed cannot exist here
//   b.start_devsim({"--set", "p2pv1.stun_delay_ms=3000"});
//   ASSERT_EQ(b.map(18080), 0);
//   auto r = b.curl("/API/Login/Range");     // curl in the client LAN through the mapped port
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NatBed.h"
#include "jt_p2p_agent.h"

namespace p2psim {
class RelaySim;
class RouterSim;
class StunSim;
}  // namespace p2psim

namespace mappingbed {

using netbed::NatBed;

struct Settings {
  bool relay = true;                // the router names the relay (else a closed port)
  uint64_t random = 0x5151;         // pairs devsim's device 0 at the servers
  std::string did = "AAz0001";
  std::string punch_extra;          // more members of the punch settings, e.g. ",\"report_log\":true"
  int router_delay_ms = 0;          // the router serves each connection this long after it came
};

struct CurlResult {
  int exit_code = -1;
  std::string body;
};

class MappingBed {
 public:
  explicit MappingBed(NatBed::Variant v, Settings s = {});
  ~MappingBed();
  MappingBed(const MappingBed&) = delete;
  MappingBed& operator=(const MappingBed&) = delete;

  // False with skip_reason() when this machine cannot make the bed; with error() when it failed.
  static bool available(std::string* why);
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  NatBed& bed() { return *bed_; }

  // devsim (webapi, p2pv1) as device 0 of the device LAN; extra arguments go last.
  bool start_devsim(const std::vector<std::string>& extra = {});
  // The library: init, session, connect and a mapping of local_port (client LAN loopback).
  int map(uint16_t local_port, const std::string& protocol = "http");
  // map() in two steps: up to the device's online answer, then the mapping (its first path).
  int connect();
  // connect() up to its session: the library started in the client LAN, the router's address
  // known; 0 or the failing step's code.
  int open();
  // The router connections that the router sees open.
  int router_connections();
  int start_mapping(uint16_t local_port, const std::string& protocol = "http");
  // curl in the client LAN: http://127.0.0.1:<mapped port><path>.
  CurlResult curl(const std::string& path, int timeout_s = 20);
  // The library's v1 log so far.
  std::string log();
  bool wait_log(const std::string& text, std::chrono::milliseconds limit);
  // While held, the STUN servers pair neither side (the punched path cannot come up); the release
  // pairs at once what both sides have sent.
  void hold_punching(bool held);
  int relay_end_requests();
  int relay_pairs();
  jt_p2p_session_handle session() const { return session_; }
  uint16_t port() const { return port_; }
  const Settings& settings() const { return s_; }

 private:
  struct Wan;
  Settings s_;
  std::unique_ptr<NatBed> bed_;
  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::unique_ptr<Wan> wan_;
  netbed::Process devsim_;
  std::unique_ptr<netbed::NsGuard> in_client_;
  class LogSink;
  std::shared_ptr<LogSink> sink_;
  bool inited_ = false;
  jt_p2p_session_handle session_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace mappingbed
