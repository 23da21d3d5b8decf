// Frames with a per-frame byte pattern, and a reader that checks every byte it is handed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_wait.h"
#include "hl/net_driver.h"
#include "jt_buffer.h"
#include "stream.h"
#include "jt_frame.h"

namespace fbtest {

// The factor 131 is odd, so frames whose numbers differ modulo 256 differ at each offset. The i >>
// 8 term shifts the pattern between 256-byte runs, where i * 7 alone would repeat. Frame 2 at
// offset 300 gives 262 + 2100 + 1 = 2363, stored as 59.
inline uint8_t pattern_byte(uint32_t frame_no, size_t i) { return static_cast<uint8_t>(frame_no * 131u + i * 7u + (i >> 8)); }

inline std::vector<uint8_t> make_frame(char type, uint32_t frame_no, size_t payload, uint8_t codec = 2,
                                       uint64_t time = 0, uint64_t pts = 0) {
  __JT_FRAME_S__ h = wznet::jt_frame_head_new();
  h.type = static_cast<uint8_t>(type);
  h.codec = codec;
  h.frame_no = frame_no;
  // FrameSize counts the payload alone; frame_intact adds the head size back when it compares with
  // the block size.
  h.FrameSize = static_cast<uint32_t>(payload);
  h.time = time;
  h.pts = pts;
  std::vector<uint8_t> f(wznet::kJtFrameHeadSize + payload);
  wznet::jt_frame_head_encode(h, f.data());
  for (size_t i = 0; i < payload; ++i) f[wznet::kJtFrameHeadSize + i] = pattern_byte(frame_no, i);
  return f;
}

// Whether the block is a whole frame whose payload carries its frame number's pattern.
inline bool frame_intact(const char *data, uint64_t size, __JT_FRAME_S__ *out = nullptr) {
  __JT_FRAME_S__ h;
  if (!wznet::jt_frame_head_decode(reinterpret_cast<const uint8_t *>(data), size, h)) return false;
  // The length check comes before the loop, so the loop's bound, taken from the head itself,
  // cannot run past the block.
  if (!wznet::jt_magic_plain(h.magic) || h.FrameSize + wznet::kJtFrameHeadSize != size) return false;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data) + wznet::kJtFrameHeadSize;
  for (size_t i = 0; i < h.FrameSize; ++i)
    if (p[i] != pattern_byte(h.frame_no, i)) return false;
  // Written on success only; after a false result the caller's head is untouched.
  if (out) *out = h;
  return true;
}

inline jt_buffer::write_status write_frame(jt_buffer::sync_write &w, const std::vector<uint8_t> &f) {
  hl::buffer_view v(f.data(), f.size());
  return w.write(&v, 1);
}

inline hl::json::document doc(const std::string &text) {
  hl::json::document d;
  d.parse(text);
  return d;
}

// Both arguments go in as raw JSON objects, not as quoted text: {"s":1} and {"reader":"0"} give
// {"type":"av","id":{"s":1},"info":{"reader":"0"}}.
inline std::string reader_doc(const std::string &key_part, const std::string &info) {
  return "{\"type\":\"av\",\"id\":" + key_part + ",\"info\":" + info + "}";
}

// Waits until every handler posted to io before this call has run.
inline bool drain(boost::asio::io_context &io) {
  // Shared with the handler, so the promise still exists if the handler runs after this function
  // has timed out and returned false.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> ran = reached->get_future();
  boost::asio::post(io, [reached] { reached->set_value(); });
  return testwait::within(ran, std::chrono::seconds(20));
}

inline boost::asio::io_context &library_io() {
  return ho::net_service2<jt_buffer::_wz_buffer_pthread>::instance().io();
}

// frame_no, type and pts are filled in only when intact is true; otherwise they keep their zeros,
// which look like frame 0.
struct delivered {
  uint32_t frame_no = 0;
  char type = 0;
  uint64_t tick = 0;
  std::string info;
  bool locked = false;
  bool intact = false;
  uint64_t pts = 0;
};

// Reads continuously, checking each frame; stops asking once `limit` frames arrived.
class collector {
 public:
  collector() : io_(library_io()) {}
  explicit collector(boost::asio::io_context &io) : reader(io), io_(io) {}
  // The reader is released on its own io thread, and whatever was already posted to it has run
  // before the collector goes.
  ~collector() {
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> ran = released->get_future();
    boost::asio::post(io_, [this, released] {
      // Starting with an empty document releases the reader.
      reader.start(hl::json::document());
      released->set_value();
    });
    // Going on after a time-out would destroy members that the posted handler still reaches
    // through this.
    if (!testwait::within(ran, std::chrono::seconds(20)))
      testwait::fail_hard("a collector's I/O thread did not release its reader within 20 s");
    // Handlers queued before the release may still call on_frame, so they run out while the mutex
    // and the vector exist.
    drain(io_);
  }

  bool start(const std::string &d) { return reader.start(doc(d)); }
  // The limit counts frames since construction, not since this call: begin(1) followed later by
  // begin(2) asks for one more frame.
  void begin(size_t limit = SIZE_MAX) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      limit_ = limit;
    }
    ask();
  }
  void ask() {
    reader.read([this](const jt_buffer::weak_buffer &wb) { on_frame(wb); });
  }
  // Waits until n frames arrived; false on time-out.
  bool wait_for(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, deadline, [&] { return got.size() >= n; });
  }
  std::vector<delivered> frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }

  std::function<void(const jt_buffer::weak_buffer &)> hook;  // runs before the next request
  // Declared ahead of the mutex and the vector, so it would be destroyed after them; hence the
  // explicit release in the destructor.
  jt_buffer::asyn_read reader;

 private:
  void on_frame(const jt_buffer::weak_buffer &wb) {
    delivered d;
    d.tick = wb.tick;
    d.info = wb.info.empty() ? std::string() : wb.info.to_string();
    // The strong reference ends with this block, so a hook that wants to hold the frame must lock
    // it itself.
    if (boost::shared_ptr<char> p = wb.data.lock()) {
      d.locked = true;
      __JT_FRAME_S__ h;
      d.intact = frame_intact(p.get(), wb.size, &h);
      if (d.intact) {
        d.frame_no = h.frame_no;
        d.type = static_cast<char>(h.type);
        d.pts = h.pts;
      }
    }
    if (hook) hook(wb);
    bool more;
    {
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(d);
      // Decided under the same lock as the push. A waiter that sees the last frame and calls begin
      // with a higher limit therefore cannot make this call ask a second time.
      more = got.size() < limit_;
    }
    cv.notify_all();
    if (more) ask();
  }

  boost::asio::io_context &io_;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<delivered> got;
  size_t limit_ = SIZE_MAX;
};

}  // namespace fbtest
