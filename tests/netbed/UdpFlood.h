// A sender faster than any reader, for tests of how searches end and stop under a flood.
//
//   UdpFlood flood({bed.deviceNs(), bed.deviceIf(), 9333, 3, {"10.77.1.2"}, {datagram, garbage}});
//   ... start the search ...
//   ASSERT_TRUE(flood.waitFlooding(10s));
//
// It watches one interface of a namespace for the first request to a port, which names the
// requester (address and port); once `answersFirst` answers have left towards the requester (the
// devices' answers, so that those were sent in time), threads bound to the `from` addresses send
// the datagrams to it in turn, as fast as they can, until stop() or destruction. With
// `replayAnswer` a copy of a genuine answer goes in turn with them: the one that came from the
// thread's own address, else another; with `varyAnswer` each copy is rewritten before it goes
// (copies that name a device of their own, say). With `answerTo` the flood answers the request
// itself, at once: the answer it makes of the request goes out in place of a device's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace netbed {

class UdpFlood {
 public:
  struct Plan {
    std::string ns;                      // where the flood runs: its sockets and its watch
    std::string ifname;                  // the interface the requests arrive on
    uint16_t requestPort = 0;            // a datagram to this port names the requester
    int answersFirst = 0;                // answers that leave towards the requester first
    std::vector<std::string> from;       // source addresses (held in `ns`), one sending thread each
    std::vector<std::string> datagrams;  // sent in turn
    bool replayAnswer = false;
    // Rewrites a copy of the answer in place before it is sent; n counts the copies of the
    // whole flood (every thread's), so no two are alike.
    std::function<void(std::string& answer, uint64_t n)> varyAnswer;
    // Makes the answer from the request's payload; the flood then waits for no device.
    std::function<std::string(const std::string& request)> answerTo{};
    // Datagrams the whole flood sends before it ends by itself; 0: until stop().
    uint64_t count = 0;
  };

  explicit UdpFlood(Plan plan);
  ~UdpFlood();
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;

  // False when the watch could not be set up (error() says why).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Waits until the first datagrams of the flood have gone out.
  bool waitFlooding(std::chrono::milliseconds limit) { return waitSent(1, limit); }
  // Waits until `count` datagrams have gone out.
  bool waitSent(uint64_t count, std::chrono::milliseconds limit);
  // Datagrams sent so far.
  uint64_t sent() const { return sent_; }
  // The requester as "address:port", empty until seen.
  std::string requester();
  // When the request crossed the interface (the kernel's stamp), once seen: where the requester's
  // window begins, however late any thread of the test got to it.
  std::optional<std::chrono::steady_clock::time_point> requestedAt();
  // Ends the flood and joins its threads; again later, nothing.
  void stop();

 private:
  void watch(int packetFd);
  void send(const std::string& from);

  Plan plan_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> variedCopies_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool victimKnown_ = false;  // the requester is known and the first answers have left
  uint32_t victimAddr_ = 0;   // network order
  uint16_t victimPort_ = 0;   // network order
  std::chrono::steady_clock::time_point requestedAt_{};
  std::map<uint32_t, std::string> answers_;  // the answers' payloads by their source (network order)
  std::string request_;                      // the request's payload
  std::atomic<uint64_t> reserved_{0};        // datagrams taken by a thread to send (with `count`)
  std::string sendError_;
  std::vector<std::thread> threads_;
};

}  // namespace netbed
