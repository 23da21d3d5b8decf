// One attempt to play one RTSP stream: connect, OPTIONS, DESCRIBE, SETUP, PLAY (one retry with
// credentials after a 401), GET_PARAMETER keep-alive, then the receive loop that hands every
// assembled frame to the frame writer. It ends exactly once, in close, and tells its owner why.
#pragma once

#include "hl/buffer_view.h"
#include "hl/strand.h"
#include "rtsp/client_types.h"
#include "rtsp/connection.h"
#include "rtsp/frame_assembler.h"
#include "rtsp/rtsp_types.h"
#include "rtsp/session_context.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rtsp::client {

// How often GET_PARAMETER keeps a session alive whose Session header announced timeout_s
// seconds: a third of it, so two requests fit before it runs out; 20 s when none was announced
// (RFC 2326's 60 s default).
std::chrono::milliseconds keepalive_interval(uint32_t timeout_s);

class process : public boost::enable_shared_from_this<process> {
 public:
  using cpu_strand = hl::strand::basic<hl::strand::__cpu_tag, void>;
  using report_callback = hl::strand::callback<void(error_type)>;

  static constexpr size_t initial_buffer = 204800;
  static constexpr size_t max_buffer = 2097152;

  // gate/generation: the caller's callbacks run only while the gate lets this generation through.
  process(const connect_param& param, const std::pair<int, int>& channel_stream, report_callback report,
          boost::shared_ptr<callback_gate> gate, uint64_t generation);

  // Both may be called from any thread.
  void start();
  void stop();

 private:
  enum point : int {
    start_point,
    connected,
    options_answered,
    options_retried,
    options_judged,
    describe_answered,
    describe_retried,
    describe_judged,
    describe_repeated,
    first_setup,
    first_setup_answered,
    second_setup_answered,
    play,
    play_answered,
    stream_announced,
    data_read,
    assembled,
    frame_ready,
    finished = -1,
  };

  void run(size_t value);
  void finish(error_type reason);
  void close(error_type reason);
  void do_connect();
  void on_connect(const boost::system::error_code& error, bool failed);
  void do_request(method_type method, bool with_auth, size_t value);
  void on_send_request(method_type method, const boost::system::error_code& error, size_t value);
  void do_receive(size_t offset);
  void on_recv(const boost::system::error_code& error, size_t bytes, size_t held);
  void take_reply(size_t total);
  int32_t assemble();
  void report_stream_info();
  void setup_heart_timer(size_t value, bool first);
  void prime_assembler();
  void deliver_frame();
  bool is_weak_challenge();
  // A 401 the session may not answer: see allow_any_digest and digest_only of connect_param.
  bool challenge_refused();
  void tell_state(connect_state s);

  template <typename F>
  auto bound(F f) {
    return hl::strand::wrap(strand_, std::move(f));
  }

  cpu_strand strand_;
  int resume_point_ = start_point;
  bool closed_ = false;
  boost::shared_ptr<connection> conn_;
  session_context ctx_;
  frame_assembler assembler_;
  boost::asio::steady_timer heart_timer_;
  size_t received_ = 0;  // valid bytes of recv_buffer_ the assembler parses
  boost::shared_ptr<std::vector<uint8_t>> recv_buffer_;
  std::vector<hl::buffer_view> frame_pieces_;
  size_t shrink_to_ = 0;
  bool frame_taken_ = true;
  bool info_changed_ = false;
  bool grown_ = false;
  connect_param param_;
  report_callback report_cb_;
  boost::shared_ptr<boost::function<void(connect_state)>> state_cb_;
  boost::shared_ptr<boost::function<void(stream_param)>> stream_cb_;
  boost::shared_ptr<callback_gate> gate_;
  uint64_t generation_;
  int channel_;
  int stream_;
  uint32_t heartbeats_sent_ = 0;
  uint32_t phase_ = 0;
  uint64_t bytes_received_ = 0;
  uint32_t frames_delivered_ = 0;
};

}  // namespace rtsp::client
