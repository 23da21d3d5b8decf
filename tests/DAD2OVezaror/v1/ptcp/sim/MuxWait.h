// For multiplexer tests of either version on a real I/O context: run it until a condition holds
// (polled to a deadline), and take a channel's bytes checked against the test stream.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "PtcpSim.h"

namespace ptcpsim {

// Runs `io` in slices of 5 ms until `done` holds or `limit` has passed; the caller checks which.
inline void run_io_until(boost::asio::io_context& io, const std::function<bool()>& done,
                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

// Takes all channel `conv` of `mux` holds: `got` counts its bytes, `bad` those that differ from
// the test stream salted with the channel's number.
template <class Mux>
void read_checked(Mux& mux, uint32_t conv, uint64_t& got, uint64_t& bad) {
  uint8_t buf[8192];
  int r;
  while ((r = mux.get_data(conv, buf, sizeof buf)) > 0) {
    for (int i = 0; i < r; ++i)
      if (buf[i] != stream_byte(got + static_cast<uint64_t>(i), conv)) ++bad;
    got += static_cast<uint64_t>(r);
  }
}

}  // namespace ptcpsim
