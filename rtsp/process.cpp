/*
 * Drives one RTSP session as a resumable state machine on a strand. run looks at resume_point_,
 * starts one asynchronous step and returns; the handlers on_connect and on_recv, the latter
 * through take_reply during the handshake, call run again to go on from there. Once PLAY is
 * accepted the same loop alternates between reading into recv_buffer_, assembling and delivering
 * frames, while a timer sends keep-alives. Every ending goes through close, and handlers that
 * arrive later see closed_ and do nothing.
 */
#include "rtsp/process.h"

#include "jt_buffer.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

namespace rtsp::client {

using boost::system::error_code;

namespace {

// The array also holds a terminating zero, so searches pass the length 4 rather than its size.
constexpr char kHeadEnd[] = "\r\n\r\n";

// The body length a reply head announces; 0 without the header, nullopt when it is unreadable.
std::optional<size_t> content_length(const uint8_t* head, size_t n) {
  static constexpr char name[] = "content-length:";
  const size_t name_len = sizeof name - 1;
  for (size_t i = 0; i + name_len <= n; ++i) {
    // Only the start of a line counts, so a header whose name merely ends in content-length is not
    // taken for this one.
    if (i != 0 && head[i - 1] != '\n') continue;
    size_t k = 0;
    while (k < name_len && std::tolower(head[i + k]) == name[k]) ++k;
    if (k != name_len) continue;
    size_t at = i + name_len;
    while (at < n && (head[at] == ' ' || head[at] == '\t')) ++at;
    size_t value = 0, digits = 0;
    for (; at < n && head[at] >= '0' && head[at] <= '9'; ++at, ++digits) {
      value = value * 10 + static_cast<size_t>(head[at] - '0');
      // Checked after every digit, so a long run of digits stops here well before value could
      // overflow.
      if (value > process::max_buffer) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }
  return size_t{0};
}

// Lets frame delivery skip the mutex while no tap is set. The flag may lag for a moment, so tap
// checks g_tap again under the lock.
std::atomic<bool> g_has_tap{false};
std::mutex g_tap_mutex;
frame_tap g_tap;

// The tap runs with g_tap_mutex held, so it must not call set_frame_tap. In return, once
// set_frame_tap has returned, the previous tap is no longer running.
void tap(const std::vector<hl::buffer_view>& pieces) {
  if (!g_has_tap.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(g_tap_mutex);
  if (g_tap) g_tap(pieces.data(), pieces.size());
}

}  // namespace

void set_frame_tap(frame_tap t) {
  std::lock_guard<std::mutex> g(g_tap_mutex);
  g_tap = std::move(t);
  g_has_tap = !g_tap.empty();
}

std::chrono::milliseconds keepalive_interval(uint32_t timeout_s) {
  if (timeout_s == 0) return std::chrono::seconds(20);
  // Widened to 64 bits before multiplying, since a large timeout times 1000 does not fit in 32. A
  // timeout of 10 s gives 3333 ms.
  return std::chrono::milliseconds(uint64_t{timeout_s} * 1000 / 3);
}

// heart_timer_ takes its executor from strand_, which therefore has to stay declared before it.
// The connection is made in start, because shared_from_this cannot be used in a constructor.
process::process(const connect_param& param, const std::pair<int, int>& channel_stream, report_callback report,
                 boost::shared_ptr<callback_gate> gate, uint64_t generation)
    : ctx_(param),
      heart_timer_(strand_.get_executor()),
      param_(param),
      report_cb_(std::move(report)),
      state_cb_(param.state_cb),
      stream_cb_(param.stream_cb),
      gate_(std::move(gate)),
      generation_(generation),
      channel_(channel_stream.first),
      stream_(channel_stream.second) {}

void process::start() {
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this()] { self->start(); });
    return;
  }
  // A stop that reached the strand first has already closed the session.
  if (closed_) return;
  auto self = shared_from_this();
  auto on_idle = hl::strand::callback<void()>(bound([self] { self->close(error_type::idle_timeout); }));
  conn_ = boost::make_shared<connection>(std::make_pair(channel_, stream_), param_.transport, on_idle.function(),
                                         get_timing().idle_limit);
  run(0);
}

void process::stop() {
  // Off the strand the call only queues the close and returns before it has happened.
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this()] { self->stop(); });
    return;
  }
  close(error_type::stopped);
}

void process::finish(error_type reason) {
  close(reason);
  resume_point_ = finished;
}

// value is the number of bytes at the front of recv_buffer_ that are still to be used; it stays 0
// until the PLAY reply. Each case sets resume_point_ before it starts an operation, because the
// completion resumes from there. continue enters the next case at once, with closed_ checked
// again, which matters after a callback.
void process::run(size_t value) {
  for (;;) {
    if (closed_) return;
    switch (resume_point_) {
      case start_point:
        resume_point_ = connected;
        do_connect();
        return;
      case connected:
        // phase_ tells the receive side how to read what arrives: below 8 it is a reply, and from
        // 6 on interleaved data may surround that reply.
        phase_ = 1;
        resume_point_ = options_answered;
        do_request(method_type::options, false, value);
        return;
      case options_answered:
        // The first 401 leads to one retry with credentials, unless the challenge may not be
        // answered; a 401 to that retry ends the session in options_retried. Both paths meet in
        // options_judged, which checks the latest reply.
        if (ctx_.check_options_reply() == check_unauthorized) {
          if (challenge_refused()) return finish(error_type::auth_unsupported);
          resume_point_ = options_retried;
          do_request(method_type::options, true, value);
          return;
        }
        resume_point_ = options_judged;
        continue;
      case options_retried:
        if (ctx_.check_options_reply() == check_unauthorized) return finish(error_type::auth_failed);
        resume_point_ = options_judged;
        continue;
      case options_judged:
        if (ctx_.check_options_reply() != check_ok) return finish(error_type::reply_refused);
        phase_ = 2;
        resume_point_ = describe_answered;
        do_request(method_type::describe, false, value);
        return;
      case describe_answered:
        if (ctx_.check_describe_reply() == check_unauthorized) {
          if (challenge_refused()) return finish(error_type::auth_unsupported);
          resume_point_ = describe_retried;
          do_request(method_type::describe, true, value);
          return;
        }
        resume_point_ = describe_judged;
        continue;
      case describe_retried:
        if (ctx_.check_describe_reply() == check_unauthorized) return finish(error_type::auth_failed);
        resume_point_ = describe_judged;
        continue;
      case describe_judged: {
        const int check = ctx_.check_describe_reply();
        // The request is repeated only once: describe_repeated accepts nothing but check_ok, so a
        // server that keeps refusing cannot cause a loop.
        if (check == check_option_refused) {
          resume_point_ = describe_repeated;
          do_request(method_type::describe, false, value);
          return;
        }
        if (check != check_ok) return finish(error_type::reply_refused);
        resume_point_ = first_setup;
        continue;
      }
      case describe_repeated:
        if (ctx_.check_describe_reply() != check_ok) return finish(error_type::reply_refused);
        resume_point_ = first_setup;
        continue;
      case first_setup:
        phase_ = 3;
        resume_point_ = first_setup_answered;
        do_request(method_type::setup_video, false, value);
        return;
      case first_setup_answered:
        if (ctx_.check_setup_reply() != check_ok) return finish(error_type::reply_refused);
        phase_ = 4;
        // The second SETUP is sent only when the caller wants audio and the stream has it;
        // otherwise PLAY follows the first one directly.
        if (param_.audio && ctx_.stream_info.has_audio) {
          resume_point_ = second_setup_answered;
          do_request(method_type::setup_audio, false, value);
          return;
        }
        resume_point_ = play;
        continue;
      case second_setup_answered:
        if (ctx_.check_setup_reply() != check_ok) return finish(error_type::reply_refused);
        resume_point_ = play;
        continue;
      case play:
        phase_ = 6;
        resume_point_ = play_answered;
        do_request(method_type::play, false, value);
        return;
      case play_answered:
        // Media is taken only once the server has accepted PLAY.
        if (!helper::status_code_parser(ctx_.reply_status())) return finish(error_type::reply_refused);
        setup_heart_timer(value, true);
        phase_ = 7;
        tell_state(connect_state::playing);
        // Has to come before report_stream_info, which reads the picture size from the assembler.
        prime_assembler();
        report_stream_info();
        resume_point_ = stream_announced;
        continue;
      case stream_announced:
        phase_ = 8;
        resume_point_ = data_read;
        // Those bytes are assembled before any read is started; with none held, reading begins at
        // the front of the buffer.
        if (value != 0) {  // media that came with the PLAY reply
          received_ = value;
          continue;
        }
        do_receive(value);
        return;
      case data_read: {
        // A negative result ends the session. Otherwise it is the offset at which do_receive puts
        // the next bytes if no frame came out.
        const int32_t r = assemble();
        if (r < 0) return finish(error_type::assemble_failed);
        value = static_cast<size_t>(r);
        resume_point_ = assembled;
        continue;
      }
      case assembled:
        if (frame_pieces_.empty()) {
          frame_taken_ = false;
          resume_point_ = data_read;
          do_receive(value);
          return;
        }
        // New stream parameters are told before the first frame they apply to.
        if (info_changed_) report_stream_info();
        resume_point_ = frame_ready;
        continue;
      case frame_ready:
        deliver_frame();
        // A large frame made the buffer grow. The new size is only noted here; do_receive applies
        // it at the next read, when frame_pieces_ has been cleared.
        if (grown_) {
          shrink_to_ = assembler_.next();
          grown_ = false;
        }
        frame_taken_ = true;
        frame_pieces_.clear();
        ++frames_delivered_;
        // Goes back to assembling without a read, so several frames in the same bytes are all
        // delivered before more are fetched.
        resume_point_ = data_read;
        continue;
      default:
        resume_point_ = finished;
        return;
    }
  }
}

void process::close(error_type reason) {
  if (closed_) return;
  // Set before any callback runs, so a callback that leads back here returns at once and the
  // reason is reported only once.
  closed_ = true;
  // A stop asked for by the owner is not reported back to it.
  if (reason != error_type::stopped) {
    if (report_cb_) report_cb_(reason);
    tell_state(reason == error_type::auth_failed        ? connect_state::auth_failed
               : reason == error_type::auth_unsupported ? connect_state::auth_unsupported
                                                        : connect_state::disconnected);
  }
  if (conn_) {
    conn_->stop();
    conn_.reset();
  }
  // The cancelled wait still calls its handler, which returns because closed_ is set.
  heart_timer_.cancel();
  report_cb_.reset();
  state_cb_.reset();
  stream_cb_.reset();
}

void process::tell_state(connect_state s) {
  if (!state_cb_ || state_cb_->empty()) return;
  // The lambda captures by reference, so call_in has to run it before returning.
  gate_->call_in(generation_, [&] { (*state_cb_)(s); });
}

void process::do_connect() {
  conn_->connect(param_.host, param_.port, param_.path,
                 bound([self = shared_from_this()](const error_code& e, bool failed) { self->on_connect(e, failed); }));
}

void process::on_connect(const error_code& error, bool failed) {
  if (closed_) return;
  if (error || failed) return close(error_type::connect_failed);
  recv_buffer_ = boost::make_shared<std::vector<uint8_t>>(initial_buffer);
  run(0);
}

void process::do_request(method_type method, bool with_auth, size_t value) {
  if (!ctx_.build_request(method, with_auth)) return finish(error_type::send_failed);
  // The text is copied into a string of its own, so building the next request cannot change one
  // still being sent.
  conn_->send(boost::make_shared<const std::string>(ctx_.request_text),
              bound([self = shared_from_this(), method, value](const error_code& e) {
                self->on_send_request(method, e, value);
              }));
}

void process::on_send_request(method_type method, const error_code& error, size_t /*value*/) {
  if (closed_) return;
  if (error) return close(error_type::send_failed);
  // No read is started for a keep-alive: the receive loop already reads this connection, and a
  // second read would write into the same buffer.
  if (method == method_type::get_parameter) {
    ++heartbeats_sent_;
    return;
  }
  do_receive(0);
}

// offset is the number of bytes to keep; new ones go behind them. A full buffer doubles up to the
// limit: 204800, 409600, 819200, 1638400, then 2097152. Resizing may move the storage, so no view
// into it may be in use.
void process::do_receive(size_t offset) {
  auto& buf = *recv_buffer_;
  if (offset >= buf.size()) {
    if (buf.size() >= max_buffer) return close(error_type::buffer_full);
    buf.resize(buf.size() <= max_buffer / 2 ? buf.size() * 2 : max_buffer);
    grown_ = true;
  } else if (shrink_to_ != 0) {
    // offset + 1 preserves the bytes held and leaves room for at least one more.
    buf.resize(std::max({shrink_to_, initial_buffer, offset + 1}));
    buf.shrink_to_fit();
    shrink_to_ = 0;
  }
  conn_->receive(boost::asio::buffer(buf.data() + offset, buf.size() - offset),
                 bound([self = shared_from_this(), offset](const error_code& e, size_t n) { self->on_recv(e, n, offset); }));
}

void process::on_recv(const error_code& error, size_t bytes, size_t held) {
  if (closed_) return;
  if (error) return close(error_type::connect_failed);
  const size_t total = held + bytes;
  if (phase_ < 8) return take_reply(total);
  bytes_received_ += bytes;
  received_ = total;
  run(total);
}

// Collects the reply to the request just sent. In the PLAY phase interleaved data may come ahead
// of the reply: it is kept, and the reply is cut out from between it and what follows.
void process::take_reply(size_t total) {
  uint8_t* b = recv_buffer_->data();
  // A reply must fit with room to spare, so the reads for it never make do_receive grow the
  // buffer.
  if (total >= recv_buffer_->size()) return close(error_type::reply_refused);
  size_t at = 0;
  if (phase_ >= 6) {
    while (total - at >= 4 && b[at] == '$') {
      // An interleaved unit is '$', a channel byte and a 16-bit length ahead of the data: length
      // 1500 makes 1504 bytes. An incomplete unit ends the loop and the check after it reads on.
      const size_t unit = 4 + ((size_t{b[at + 2]} << 8) | b[at + 3]);
      if (total - at < unit) break;
      at += unit;
    }
    if (total > at && b[at] == '$') return do_receive(total);
  }
  const size_t avail = total - at;
  // Compares just the bytes present, so a wrong start is rejected after a single byte.
  if (std::memcmp(b + at, "RTSP", std::min<size_t>(avail, 4)) != 0) return close(error_type::bad_reply);
  if (avail < 4) return do_receive(total);
  // Searches from the start of the reply each time, so an end mark split between two reads is
  // still found.
  const auto* head_end = static_cast<const uint8_t*>(memmem(b + at, avail, kHeadEnd, 4));
  if (!head_end) return do_receive(total);
  const size_t head_len = static_cast<size_t>(head_end - (b + at)) + 4;
  const auto body = content_length(b + at, head_len);
  if (!body || *body >= recv_buffer_->size()) return close(error_type::reply_refused);
  if (avail - head_len < *body) return do_receive(total);
  const size_t reply_len = head_len + *body;
  if (ctx_.parse_reply(b + at, reply_len) < 0) return close(error_type::bad_reply);
  if (!ctx_.match_cseq()) return close(error_type::cseq_mismatch);
  size_t held = 0;
  if (phase_ >= 6) {
    // Closes the gap the reply leaves. With 1504 bytes of media, a 200-byte reply and 300 bytes
    // after it, the 300 move to 1504 and held is 1804. Before PLAY held stays 0 and the next reply
    // overwrites the buffer.
    std::memmove(b + at, b + at + reply_len, total - at - reply_len);
    held = total - reply_len;
  }
  run(held);
}

int32_t process::assemble() {
  return assembler_.assemble(recv_buffer_->data(), received_, frame_pieces_, frame_taken_, info_changed_);
}

void process::report_stream_info() {
  // Cleared even without a callback, or run would come back here for frame after frame.
  info_changed_ = false;
  if (!stream_cb_ || stream_cb_->empty()) return;
  stream_param p;
  p.width = assembler_.width();
  p.height = assembler_.height();
  p.codec = ctx_.stream_info.video_codec;
  gate_->call_in(generation_, [&] { (*stream_cb_)(p); });
}

void process::setup_heart_timer(size_t value, bool first) {
  if (closed_) return;
  if (!first) do_request(method_type::get_parameter, false, value);
  // do_request may have closed the session, and the timer must not be armed again then.
  if (closed_) return;
  heart_timer_.expires_after(keepalive_interval(ctx_.stream_info.timeout));
  heart_timer_.async_wait(
      bound([self = shared_from_this(), value](const error_code&) { self->setup_heart_timer(value, false); }));
}

void process::prime_assembler() { assembler_.prime(ctx_.stream_info, param_.audio != 0); }

void process::deliver_frame() {
  // The first piece must contain the whole head, since the lines below write into it.
  if (frame_pieces_.empty() || frame_pieces_[0].size < JTFrameHead::size) return;
  // The head lives in the assembler, which hands it out read-only; the session stamps it.
  auto* head = const_cast<uint8_t*>(static_cast<const uint8_t*>(frame_pieces_[0].data));
  // The top bit of the channel byte is kept and the channel fills the lower seven. In the flags,
  // bit 2 takes the lowest bit of stream_.
  head[JTFrameHead::Channel] = static_cast<uint8_t>((head[JTFrameHead::Channel] & 0x80) | (channel_ & 0x7f));
  head[JTFrameHead::Flags] = static_cast<uint8_t>((head[JTFrameHead::Flags] & ~0x04) | ((stream_ & 1) << 2));
  if (head[JTFrameHead::FrameType] != 'A') head[JTFrameHead::FrameRate] = param_.fps;
  // Through the gate like the callbacks: once the client is closed nothing more reaches the writer,
  // which its caller may then let go.
  gate_->call_in(generation_, [&] {
    tap(frame_pieces_);
    if (param_.writer) (void)param_.writer->write(frame_pieces_.data(), frame_pieces_.size());
  });
}

bool process::is_weak_challenge() {
  return !offers_sha256_digest(ctx_.reply ? ctx_.reply->get("www-authenticate") : std::string());
}

// Without allow_any_digest a SHA-256 digest must be on offer. digest_only also applies when any
// digest is allowed, and then refuses a challenge without one.
bool process::challenge_refused() {
  if (is_weak_challenge() && !param_.allow_any_digest) return true;
  return param_.digest_only && !offers_digest(ctx_.reply ? ctx_.reply->get("www-authenticate") : std::string());
}

}  // namespace rtsp::client
