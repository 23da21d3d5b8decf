// The pseudo-TCP v0 multiplexer as the punch session uses it: channels numbered by a 32-bit conv
// id, segments out through a send callback, state reports through a notify callback. The punch
// session holds it through this interface so the channel logic can be driven by a test.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wz_p2p {

// Channel states as the punch session names them (3 and 6 occur and print "UNKNOWN").
enum ptcp_channel_state : int {
  ptcp_init = 0,
  ptcp_connecting = 1,
  ptcp_opened = 2,
  ptcp_writeable = 4,
  ptcp_readable = 5,
  ptcp_readwrite = 7,
  ptcp_closing = 8,
  ptcp_closed = 9,
};

inline const char* ptcp_state_name(int s) {
  switch (s) {
    case ptcp_init: return "INIT";
    case ptcp_connecting: return "CONNECTING";
    case ptcp_opened: return "OPENED";
    case ptcp_writeable: return "WRITEABLE";
    case ptcp_readable: return "READABLE";
    case ptcp_readwrite: return "READWRITE";
    case ptcp_closing: return "CLOSING";
    case ptcp_closed: return "CLOSED";
    default: return "UNKNOWN";
  }
}

class ptcp_mux {
 public:
  // segment bytes, completion (may be empty), whether a PtcpSyn goes in front.
  using send_fn = std::function<void(const uint8_t*, size_t, std::function<void(bool)>, bool)>;
  using notify_fn = std::function<void(uint32_t conv, int state)>;
  using segment = std::pair<const uint8_t*, size_t>;

  virtual ~ptcp_mux() = default;
  virtual int new_ptcp(uint32_t conv) = 0;
  virtual int connect(uint32_t conv) = 0;
  virtual int send(uint32_t conv, const uint8_t* data, size_t n) = 0;
  virtual int get_data(uint32_t conv, uint8_t* out, size_t n) = 0;
  virtual int close_ptcp(uint32_t conv, bool force) = 0;
  virtual void notify_packet(const std::vector<segment>& segments) = 0;
  virtual void stop(bool force) = 0;
};

using ptcp_mux_factory = std::function<std::shared_ptr<ptcp_mux>(
    boost::asio::io_context& io, uint16_t mtu, ptcp_mux::send_fn send, ptcp_mux::notify_fn notify)>;

}  // namespace wz_p2p
