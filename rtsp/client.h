// rtsp::client::client, the object through which one RTSP stream is played: connect with a
// connect_param (server, stream, credentials, transport, frame writer, state and stream
// callbacks), close when done. Behind it client_impl runs one session attempt at a time and starts
// another five seconds after one ends, unless the credentials were refused or the client closed;
// a failed tunnel attempt falls back to plain RTSP on port 554.
//
// After close (or a new connect, or the destruction) returns, no callback of the earlier connect
// starts any more and nothing more reaches its frame writer, and a callback or write under way on
// another thread has finished, so the caller may let go of what they use. Called from inside a
// callback (of this client or of anything else that passes an hl::call_gate) they wait for none:
// the one they are called from may still be finishing, and so may one under way elsewhere.
// Callbacks the caller bound to a strand of its own are only queued from here; what runs them
// later is the caller's to guard.
#pragma once

#include "hl/strand.h"
#include "rtsp/client_types.h"
#include "rtsp/rtsp_types.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace rtsp::client {

class process;

class client_impl : public boost::enable_shared_from_this<client_impl> {
 public:
  using cpu_strand = hl::strand::basic<hl::strand::__cpu_tag, void>;

  client_impl(boost::shared_ptr<callback_gate> gate, uint64_t generation);

  // Both may be called from any thread.
  void connect(const connect_param& param);
  void close();

 private:
  void start_process();
  void on_report(error_type reason);
  void on_timer();

  cpu_strand strand_;
  bool closed_ = false;
  boost::shared_ptr<process> proc_;
  connect_param param_;
  boost::asio::steady_timer reconnect_timer_;
  int channel_ = 0;
  int stream_ = 0;
  boost::shared_ptr<callback_gate> gate_;
  uint64_t generation_;
};

// Made with boost::make_shared. Dropping the last reference closes it.
class client : public boost::enable_shared_from_this<client> {
 public:
  using cpu_strand = hl::strand::basic<hl::strand::__cpu_tag, void>;

  client();
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Both may be called from any thread; the work runs on the client's strand. They wait only for
  // a callback or write under way (see above).
  void connect(const connect_param& param);
  void close();

 private:
  void start(const connect_param& param, uint64_t generation);
  void stop();

  cpu_strand strand_;
  boost::shared_ptr<client_impl> impl_;
  boost::shared_ptr<callback_gate> gate_;
};

}  // namespace rtsp::client
