// The device's end of a v0 relay: registers at a relay (sim-only frame 0xD5 with
// Client2Turn{Pair{p2pid, uuid}}), either `idle` standing registrations at a configured relay
// (each replaced by a fresh one once paired) or one registration per relay of a TurnInfo the
// device's IoT server hands on. Once the relay pairs it with a client (Turn2Client Pair, type 6)
// it answers the client's Syn (Client2Turn, type 5)
// with Turn2Client{SynAck{protocols}} and, at the client's Ack, connects to the local service of
// the chosen protocol and carries the bytes both ways. An Ack naming a protocol it does not offer
// closes the link. A registration that cannot reach the relay is retried every 200 ms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <iot_turn.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

class V0RelayDeviceEnd : public std::enable_shared_from_this<V0RelayDeviceEnd> {
 public:
  struct Config {
    boost::asio::ip::tcp::endpoint relay;  // standing registrations (port 0: none)
    boost::asio::ip::address local;  // source address of the relay links (unspecified: any)
    std::string id;                  // the device's P2P id
    std::string uuid;                // the relay token of the standing registrations
    // Offered protocols, in order, and the local service each leads to.
    std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> services;
    int idle = 1;
  };
  // Counters and what the clients sent (raw frames), read on the I/O thread.
  struct Record {
    int pairs = 0;
    int syns = 0;
    std::vector<std::string> acks;     // protocol of each Ack
    std::vector<std::string> frames;   // every frame from a client before its Ack, as received
  };

  V0RelayDeviceEnd(boost::asio::io_context& io, Config c);
  void start();
  void stop();
  // One registration at relay with the token; kept (replaced once paired) or used once.
  void add_relay(const boost::asio::ip::tcp::endpoint& relay, const std::string& uuid, bool keep);
  // One registration per relay of the list (IP literals only; names are skipped), used once.
  void on_turn_info(const iot_turn::TurnInfo& info);
  const Record& record() const { return record_; }

 private:
  class Link;
  void paired(const boost::asio::ip::tcp::endpoint& relay, const std::string& uuid, bool keep);

  boost::asio::io_context& io_;
  Config config_;
  Record record_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Link>> links_;
};

// The relay end of device `index` while the "p2pv0relay" protocol runs (null otherwise), so that
// the device's IoT end can hand it the TurnInfo its server sends. devsim's I/O thread only.
std::shared_ptr<V0RelayDeviceEnd> relayEndOf(uint32_t index);
void setRelayEndOf(uint32_t index, std::shared_ptr<V0RelayDeviceEnd> end);

}  // namespace devsim
