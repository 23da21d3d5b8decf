// What an RTSP session reports: the close reasons, the states the caller is told, the process-wide
// timing of the watchdog and the reconnect cycle, and the gate that keeps callbacks and frames
// from running after a close.
#pragma once

#include "hl/buffer_view.h"
#include "hl/call_gate.h"

#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace rtsp::client {

enum class error_type : uint32_t {
  send_failed = 0,       // writing a request failed
  bad_reply = 1,         // data that is no reply before PLAY, or a reply that does not parse
  assemble_failed = 2,   // the frame assembler refused the data
  connect_failed = 3,    // connecting or reading failed
  idle_timeout = 4,      // nothing sent or received for the watchdog's limit
  cseq_mismatch = 5,     // the reply answers another request
  reply_refused = 6,     // a reply failed its check, or does not fit the receive buffer
  auth_failed = 7,       // 401 again after credentials were sent
  buffer_full = 8,       // one frame does not fit the largest receive buffer
  auth_unsupported = 9,  // no SHA-256 Digest while others are not allowed, or no Digest while only Digest may answer
  stopped = 10,          // stopped by the owner; not reported
};

enum class connect_state : int { playing = 0, auth_unsupported = 1, auth_failed = 2, disconnected = 3 };

// The long waits of the client. Defaults: a one-second watchdog tick, ten idle ticks, five seconds
// between attempts. Tests shorten them.
struct timing {
  std::chrono::milliseconds idle_tick{1000};
  uint32_t idle_limit = 10;
  std::chrono::milliseconds reconnect_delay{5000};
};
timing get_timing();
void set_timing(const timing& t);

// Sees every frame a session delivers, before the frame writer (whose buffer holds some codecs
// back); for diagnostics and tests. Called on the session's strand; empty to remove.
using frame_tap = boost::function<void(const hl::buffer_view* pieces, size_t count)>;
void set_frame_tap(frame_tap tap);

// Lets the caller's callbacks and the frames to its writer through only for the newest connect
// (the gate's open round) and only until the client is closed. No lock is held during a call: a
// callback may close its own client or another one, from any thread.
using callback_gate = hl::call_gate;

}  // namespace rtsp::client
