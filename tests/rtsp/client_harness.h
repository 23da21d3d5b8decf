// What the RTSP client tests watch: the frames that reach the frame stream buffer (read back by a
// reader of that buffer), and the state and stream callbacks, with a check that none runs after
// close returned.
#pragma once

#include "jt_buffer.h"
#include "rtsp/client.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtsptest {

struct Frame {
  char type = 0;
  uint64_t pts = 0;
  std::vector<uint8_t> head;
  std::string payload;
};

// A stream of the frame buffer with a writer for the client and a reader that keeps every frame.
class FrameSink {
 public:
  FrameSink();
  ~FrameSink();
  jt_buffer::sync_write* writer() { return &writer_; }
  // Waits until at least n frames (of the given types, all when empty) were read back.
  bool wait_frames(size_t n, const std::string& types = {}, std::chrono::milliseconds timeout = std::chrono::seconds(8));
  std::vector<Frame> frames(const std::string& types = {});

 private:
  // Shared with the reader's callbacks, which may still run while the sink goes.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Frame> frames;
    jt_buffer::asyn_read* reader = nullptr;
  };
  static void request(const std::shared_ptr<State>& state);
  jt_buffer::sync_write writer_;
  jt_buffer::asyn_read reader_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every frame the sessions deliver, as handed to the writer (the buffer holds JPEG back).
class FrameTap {
 public:
  FrameTap();
  ~FrameTap();
  bool wait_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(8));
  std::vector<Frame> frames();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// The client's callbacks: every state in order, and whether any came after close returned.
class Watcher {
 public:
  void attach(rtsp::client::connect_param& p);
  // Call right after client::close returned.
  void closed() { after_close_ = true; }
  bool wait_state(rtsp::client::connect_state s, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(8));
  size_t count(rtsp::client::connect_state s);
  std::vector<rtsp::client::connect_state> states();
  std::vector<rtsp::client::stream_param> streams();
  bool called_after_close() const { return late_calls_ > 0; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<rtsp::client::connect_state> states_;
  std::vector<rtsp::client::stream_param> streams_;
  std::atomic<bool> after_close_{false};
  std::atomic<int> late_calls_{0};
};

// Settings for the loopback server on port, mount /test: frame rate 25, channel 3, stream 1,
// the watcher's callbacks and the writer (none when null).
rtsp::client::connect_param loopback_param(uint16_t port, Watcher& watcher, jt_buffer::sync_write* writer = nullptr);

// Shortens the client's watchdog and reconnect waits for the life of one test.
class FastTiming {
 public:
  explicit FastTiming(std::chrono::milliseconds reconnect = std::chrono::seconds(60),
                      std::chrono::milliseconds tick = std::chrono::milliseconds(50));
  ~FastTiming();

 private:
  rtsp::client::timing saved_;
};

}  // namespace rtsptest
