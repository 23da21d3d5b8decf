/*
 * Turns what the RTSP client does into lists a test can wait on. Frames arrive by two paths:
 * FrameSink reads them back from a stream buffer, and FrameTap copies the pieces handed to the
 * client's tap. Watcher records the state and stream callbacks. The callbacks append under a mutex
 * and signal a condition variable, and the wait functions recheck the whole list, so an event that
 * came before the wait still counts. The timing settings and the tap are set through free
 * functions of the client, so the destructors here put them back.
 */
#include "client_harness.h"

#include "rtsp/frame_assembler.h"

#include <algorithm>
#include <sstream>

namespace rtsptest {

namespace {

// The comma expression runs the buffer set-up with 64 MiB (64 << 20 = 67,108,864 bytes) while
// globals are initialised, and yields true for the bool.
const bool g_arena = (jt_buffer::init(64ul << 20, {}), true);

// Bytes shorter than a header give a default Frame with type 0; FrameTap still stores that one, so
// it counts towards its total.
Frame frame_of(const std::string& bytes) {
  Frame f;
  if (bytes.size() < rtsp::JTFrameHead::size) return f;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  f.head.assign(p, p + rtsp::JTFrameHead::size);
  f.type = static_cast<char>(p[rtsp::JTFrameHead::FrameType]);
  rtsp::JTFrameHead h;
  std::copy(p, p + rtsp::JTFrameHead::size, h.bytes.begin());
  f.pts = h.get64(rtsp::JTFrameHead::Pts);
  f.payload = bytes.substr(rtsp::JTFrameHead::size);
  return f;
}

hl::json::document doc(const std::string& text) {
  hl::json::document d;
  d.parse(text);
  return d;
}

}  // namespace

FrameSink::FrameSink() {
  (void)g_arena;
  // Shared by all sinks, so each gets its own stream id: the first uses {"rtsp_client_test":1},
  // the second 2. Writer and reader must carry the same id.
  static std::atomic<int> serial{0};
  const std::string id = "{\"rtsp_client_test\":" + std::to_string(++serial) + "}";
  writer_.start(doc("{\"type\":\"av\",\"id\":" + id + "}"));
  reader_.start(doc("{\"type\":\"av\",\"id\":" + id + ",\"info\":{\"reader\":\"test\"}}"));
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->reader = &reader_;
  request(state_);
}

FrameSink::~FrameSink() {
  {
    // The read callback tests this pointer under the same lock, so once it is null no new read is
    // started on a reader that is about to be destroyed.
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->reader = nullptr;
  }
  writer_.stop();
}

// Called with the state's lock held.
void FrameSink::request(const std::shared_ptr<State>& state) {
  // One read gives one buffer, so the callback asks for the next itself. Expired or short buffers
  // are dropped, but the reading goes on.
  state->reader->read([state](const jt_buffer::weak_buffer& b) {
    std::lock_guard<std::mutex> g(state->mutex);
    if (!state->reader) return;
    if (auto data = b.data.lock(); data && b.size >= rtsp::JTFrameHead::size) {
      state->frames.push_back(frame_of(std::string(data.get(), b.size)));
      state->cv.notify_all();
    }
    request(state);
  });
}

std::vector<Frame> FrameSink::frames(const std::string& types) {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::vector<Frame> out;
  for (const Frame& f : state_->frames)
    if (types.empty() || types.find(f.type) != std::string::npos) out.push_back(f);
  return out;
}

bool FrameSink::wait_frames(size_t n, const std::string& types, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(state_->mutex);
  return state_->cv.wait_for(g, timeout, [&] {
    size_t k = 0;
    for (const Frame& f : state_->frames)
      if (types.empty() || types.find(f.type) != std::string::npos) ++k;
    return k >= n;
  });
}

FrameTap::FrameTap() {
  // A frame may come in several pieces; they are joined before the lock is taken.
  rtsp::client::set_frame_tap([this](const hl::buffer_view* pieces, size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
    std::lock_guard<std::mutex> g(mutex_);
    frames_.push_back(frame_of(bytes));
    cv_.notify_all();
  });
}

FrameTap::~FrameTap() { rtsp::client::set_frame_tap({}); }

bool FrameTap::wait_frames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mutex_);
  return cv_.wait_for(g, timeout, [&] { return frames_.size() >= n; });
}

std::vector<Frame> FrameTap::frames() {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

void Watcher::attach(rtsp::client::connect_param& p) {
  p.state_cb = boost::make_shared<boost::function<void(rtsp::client::connect_state)>>([this](rtsp::client::connect_state s) {
    // The flag is tested before the lock, and a late call is still added to the list as well as
    // counted.
    if (after_close_) ++late_calls_;
    std::lock_guard<std::mutex> g(mutex_);
    states_.push_back(s);
    cv_.notify_all();
  });
  p.stream_cb = boost::make_shared<boost::function<void(rtsp::client::stream_param)>>([this](rtsp::client::stream_param s) {
    if (after_close_) ++late_calls_;
    std::lock_guard<std::mutex> g(mutex_);
    streams_.push_back(s);
    cv_.notify_all();
  });
}

bool Watcher::wait_state(rtsp::client::connect_state s, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mutex_);
  return cv_.wait_for(g, timeout, [&] { return static_cast<size_t>(std::count(states_.begin(), states_.end(), s)) >= n; });
}

size_t Watcher::count(rtsp::client::connect_state s) {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<size_t>(std::count(states_.begin(), states_.end(), s));
}

std::vector<rtsp::client::connect_state> Watcher::states() {
  std::lock_guard<std::mutex> g(mutex_);
  return states_;
}

std::vector<rtsp::client::stream_param> Watcher::streams() {
  std::lock_guard<std::mutex> g(mutex_);
  return streams_;
}

rtsp::client::connect_param loopback_param(uint16_t port, Watcher& watcher, jt_buffer::sync_write* writer) {
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.path = "/test";
  p.fps = 25;
  p.channel = 3;
  p.stream = 1;
  p.writer = writer;
  watcher.attach(p);
  return p;
}

FastTiming::FastTiming(std::chrono::milliseconds reconnect, std::chrono::milliseconds tick)
    : saved_(rtsp::client::get_timing()) {
  // Starting from the saved copy keeps the settings that are not overridden here.
  rtsp::client::timing t = saved_;
  t.reconnect_delay = reconnect;
  t.idle_tick = tick;
  rtsp::client::set_timing(t);
}

FastTiming::~FastTiming() { rtsp::client::set_timing(saved_); }

}  // namespace rtsptest
