// The v0 IoT server for tests, over TLS: v0 frames (type 1, iot.header then body). A client's
// Hello is answered with CONFIG, or with HELLO naming the expected list id when it differs;
// online questions are answered from the registered devices and the fixed states, and later
// changes of a subscribed id are pushed; relay requests get the TurnInfo, punch requests a
// PunchRep and then the CandReps; PunchState and ReportLog reports are recorded, like every frame.
//
// A device end registers with the sim-only frame {to "dev", type 1, DevInfo{iotid}} and may give
// its punch candidates with {to "dev", type 2, iot_punch.Candidate}; it stays online while its
// connection lives. The device gets the client's punch request as a PunchRep (the client's
// candidates, the same uuid) and the client's relay request as the same TurnInfo.
#pragma once

#include <client_iot.pb.h>
#include <iot_punch.pb.h>
#include <iot_turn.pb.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace p2psim {

struct IotV0Options {
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  std::string cert, key;
  uint32_t expect_sid = 0;  // 0: every Hello is accepted
  uint32_t turn_after_punch = 0;
  std::map<std::string, bool> online;  // fixed states besides the registered devices
  iot_turn::TurnInfo turn;             // the answer to a relay request
  iot_punch::PunchRep punch;           // the answer to a punch request (uuid made when empty)
  std::vector<iot_punch::CandRep> cands;
};

struct IotV0Frame {
  std::string to;
  uint32_t type = 0;
  bool has_index = false;
  uint32_t index = 0;
  std::string body;
  std::string raw;  // the whole frame as received
};

class IotSimV0 {
 public:
  static constexpr uint32_t kDevRegister = 1;
  static constexpr uint32_t kDevCandidate = 2;

  IotSimV0(boost::asio::io_context &io, IotV0Options opts);
  ~IotSimV0();
  bool start();
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Thread-safe.
  void set_online(const std::string &id, bool online);
  void set_expect_sid(uint32_t sid);
  std::vector<IotV0Frame> frames() const;
  std::vector<iot_punch::PunchState> punch_states() const;
  std::vector<iot_turn::ReportLog> turn_logs() const;
  int connections() const;
  int hellos() const;
  // Drops every connection (as a server restart would).
  void drop_all();

 private:
  class Conn;
  void accept();
  void handle(const std::shared_ptr<Conn> &c, IotV0Frame &&f);
  void closed(const std::shared_ptr<Conn> &c);
  void push_state(const std::string &id, bool online);
  bool is_online(const std::string &id) const;

  boost::asio::io_context &io_;
  IotV0Options opts_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::weak_ptr<Conn>> devices_;
  std::map<std::string, iot_punch::Candidate> device_cands_;
  std::vector<IotV0Frame> frames_;
  std::vector<iot_punch::PunchState> punch_states_;
  std::vector<iot_turn::ReportLog> turn_logs_;
  int connections_ = 0;
  int hellos_ = 0;
  uint32_t uuid_counter_ = 0;
};

// A v0 frame as the IoT connection carries it: head, iot.header {index, to, type, body length},
// body. index < 0: no index element.
std::string iot_v0_frame(const std::string &to, uint32_t type, const std::string &body, int64_t index = -1);

}  // namespace p2psim
