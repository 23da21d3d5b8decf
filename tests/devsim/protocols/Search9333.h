// "search9333": the device side of the UDP search and the broadcast network modify on port
// 9333 (port setting search9333.port for loopback use). One socket on the wildcard address takes
// broadcasts and unicasts alike; each device answers from its own address (IP_PKTINFO).
//
// Search: a request of one of the search message types (body 744 bytes) is answered by every
// device when broadcast, by the addressed device otherwise, with a 452-byte record, or a
// 632-byte one for the devices chosen by search9333.long (a selector, default "%2+1").
// Modify: message type 13 (744-byte record) or 12 (116-byte record); the device whose MAC text
// the record names checks user and password, answers with the request's check text (ack 0, or
// 1 for wrong credentials) from its current address, then takes the new settings.
// search9333.broadcast-answer (a selector, default "none") makes those devices answer a search
// to 255.255.255.255 on the asker's port instead of to the asker's address, as a device whose
// address lies outside the asker's subnet does.
// Broadcast tool (kMainBroadcastTool): every device answers with its address, MAC, type and
// version (96-byte record).
// search9333.one-address=1 makes every device answer a search from the first device's address
// and name that address as its own, as a batch of new devices on their factory default address
// does.
// Faults: drop, duplicate, delay, wrong-source (answer from the next device's address),
// wrong-key (answer with another sequence number).
// Load (settings): search9333.rate=N lets at most N requests per second in all through to the
// devices, as a switch queue or a busy device does (0: no limit); search9333.jitter-ms=J makes
// each device answer at a random moment within J ms of its request leaving that queue.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "../Protocol.h"
#include "../Selector.h"

namespace devsim {

class Search9333Protocol : public Protocol {
 public:
  bool start(Context& ctx) override;
  void stop() override;

  // The port actually bound (useful with search9333.port=0).
  uint16_t port() const { return port_; }

  // Reply record of one device, as the device sends it (452 or 632 bytes).
  static std::vector<uint8_t> searchRecord(const Device& d, bool longForm);

 private:
  void receive();
  void handle(const uint8_t* data, size_t len, uint32_t dstHost,
              const boost::asio::ip::udp::endpoint& from);
  void answerSearch(const Device& d, uint16_t main, uint32_t seq,
                    const boost::asio::ip::udp::endpoint& to);
  void handleModify(const uint8_t* body, size_t len, bool oldLayout, uint16_t main, uint32_t seq,
                    uint32_t dstHost, const boost::asio::ip::udp::endpoint& to);
  // Sends with the given source address, honouring the faults of device `index`.
  void sendFrom(uint32_t index, uint32_t srcHost, std::vector<uint8_t> msg,
                const boost::asio::ip::udp::endpoint& to);
  void addAddress(const std::string& ip);

  Context* ctx_ = nullptr;
  std::unique_ptr<boost::asio::ip::udp::socket> sock_;
  uint16_t port_ = 0;
  Selector longForm_;
  Selector broadcastAnswer_;
  std::array<uint8_t, 2048> buf_{};
  std::vector<std::string> addedAddresses_;
  std::string iface_;
  uint32_t rate_ = 0;
  int jitterMs_ = 0;
  bool oneAddress_ = false;
  std::chrono::steady_clock::time_point nextDeparture_{};
  std::mt19937 rng_;
};

}  // namespace devsim
