// The device's end of a v0 relay: keeps `idle` registrations open at the relay (sim-only frame
// 0xD5 with Client2Turn{Pair{p2pid, uuid}}); once the relay pairs one with a client (Turn2Client
// Pair, type 6) it opens a fresh registration, answers the client's Syn (Client2Turn, type 5)
// with Turn2Client{SynAck{protocols}} and, at the client's Ack, connects to the local service of
// the chosen protocol and carries the bytes both ways. An Ack naming a protocol it does not offer
// closes the link. A registration that cannot reach the relay is retried every 200 ms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

class V0RelayDeviceEnd : public std::enable_shared_from_this<V0RelayDeviceEnd> {
 public:
  struct Config {
    boost::asio::ip::tcp::endpoint relay;
    boost::asio::ip::address local;  // source address of the relay links (unspecified: any)
    std::string id;                  // the device's P2P id
    std::string uuid;                // the relay token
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
  const Record& record() const { return record_; }

 private:
  class Link;
  void open_one();
  void paired();

  boost::asio::io_context& io_;
  Config config_;
  Record record_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Link>> links_;
};

}  // namespace devsim
