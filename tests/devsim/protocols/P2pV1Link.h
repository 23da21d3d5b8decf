// One application connection at the device end of a v1 P2P path: the payloads of the client's
// type-1 messages go to one of the device's own services (its web API, its private protocol) over
// TCP, and what the service answers goes back as type-1 messages through the link's outlet: a
// relay link or a pseudo-TCP channel. A connection moved from the relay to the punched path
// keeps its link and changes only the outlet.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace devsim {

class Log;

// Where a link's answers go. send() takes one framed type-1 message and returns the bytes the
// outlet still holds; once that falls below P2pV1Link::kLowMark the outlet calls drained().
class P2pV1Outlet {
 public:
  virtual ~P2pV1Outlet() = default;
  virtual size_t send(std::vector<uint8_t>&& msg) = 0;
  // The service ended its side: the outlet ends its own once what it holds is out.
  virtual void service_closed() = 0;
};

class P2pV1Link : public std::enable_shared_from_this<P2pV1Link> {
 public:
  // Reading from the service pauses while the outlet holds more than kHighMark bytes.
  static constexpr size_t kHighMark = 1u << 20;
  static constexpr size_t kLowMark = 256u << 10;
  // Bytes for the service held while it is slow; beyond this the link gives up.
  static constexpr size_t kToServiceCap = 16u << 20;

  P2pV1Link(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint service, Log& log);
  void start();
  void to_service(const uint8_t* p, size_t n);
  void set_outlet(std::weak_ptr<P2pV1Outlet> outlet);
  void drained();
  // Ends the service connection; the outlet is not told (it asked, or it is gone).
  void close();
  bool closed() const { return closed_; }
  // The service takes the bytes more slowly than they come: the path stops reading meanwhile.
  bool busy() const { return out_bytes_ > kHighMark; }

 private:
  void read();
  void write();
  void fail(const char* what);

  boost::asio::ip::tcp::socket s_;
  boost::asio::ip::tcp::endpoint service_;
  Log& log_;
  std::weak_ptr<P2pV1Outlet> outlet_;
  bool connected_ = false;
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  std::deque<std::vector<uint8_t>> out_;
  size_t out_bytes_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
};

}  // namespace devsim
