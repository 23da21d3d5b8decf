// Live view and playback of one channel of an ONVIF device: RTSP clients write the frames into
// a stream of the frame buffer, a reader takes them back out and hands each one (40-byte frame
// head, then payload) and every status change to the caller's callbacks. A live view whose
// stream address names another host than the device opens a second connection to that host; the
// one that delivers the first frame wins. The device's password reaches that host by Digest only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "JTOnvif.h"
#include "hl/call_gate.h"
#include "jt_buffer.h"
#include "rtsp/client.h"

namespace wz_onvifs {

class device;

class rtsp_base : public std::enable_shared_from_this<rtsp_base> {
 public:
  virtual ~rtsp_base() = default;
  // Live view of a channel, the stream address taken from the device.
  virtual bool start(const JTNetPreviewParam &param) = 0;
  // Live view of a given RTSP address.
  virtual bool start(const JTNetPreviewParam &param, const std::string &url) = 0;
  // Playback of a given replay address.
  virtual bool start(const JTNetRecordPlayParamEx &param, const std::string &url) = 0;
  // Ends the stream: once it has returned no callback of it runs (unless called from inside a
  // callback of the layer, where it waits for none).
  virtual void stop() = 0;
  // At once, from any thread, waiting for nothing: no callback of the stream begins once it has
  // returned (one under way may still be finishing); stop still ends the stream.
  virtual void halt() {
    running_ = false;
    gate_.close();
  }
  virtual void notify_status(bool connected) = 0;
  // True when a control is given and the stream runs; no play control is carried out.
  virtual bool set_command(const rtsp_play_control *cmd) = 0;
  // One frame read back: the frame head, then the payload; size bytes in all.
  virtual void frame_callback(const uint8_t *frame, size_t size) = 0;
  virtual void frame_callback_second(const uint8_t *frame, size_t size) = 0;

 protected:
  enum slot { main_slot = 0, second_slot = 1 };

  rtsp_base(std::weak_ptr<device> dev, int index) : device_(std::move(dev)), index_(index) {}

  void init_reader_writer(int channel, int stream_type) { open_streams(main_slot, channel, stream_type); }
  void init_reader_writer_second(int channel, int stream_type) { open_streams(second_slot, channel, stream_type); }
  void write_file(uint32_t run, const jt_buffer::weak_buffer &frame) { read_back(main_slot, run, frame); }
  void write_file_second(uint32_t run, const jt_buffer::weak_buffer &frame) { read_back(second_slot, run, frame); }
  // Lets go of a slot's writer and drops its reader (with mutex_ held).
  void close_streams_locked(int s);
  // Calls the caller through this stream's gate and its device's.
  template <typename Fn>
  void call_out(Fn &&fn);

  bool external_url_ = false;
  bool second_used_ = false;
  bool chosen_[2] = {false, false};
  std::atomic<bool> running_{false};
  // Every call into the caller passes it; stop and halt shut it, a start opens it again.
  hl::call_gate gate_;
  std::weak_ptr<device> device_;
  std::mutex mutex_;  // readers, writers, clients and the first-frame choice
  const int index_;
  // One writer per slot and run, shared with that run's client: a session may still write while
  // its close is under way, so the writer goes with the last holder, never under a write.
  std::shared_ptr<jt_buffer::sync_write> writer_[2];
  std::unique_ptr<jt_buffer::asyn_read> reader_[2];
  uint32_t run_ = 0;  // bumped by each stop: reads armed by an earlier run are dropped

 private:
  void open_streams(int s, int channel, int stream_type);
  void arm_read_locked(int s);
  void read_back(int s, uint32_t run, const jt_buffer::weak_buffer &frame);
};

class rtsp_live : public rtsp_base {
 public:
  rtsp_live(std::weak_ptr<device> dev, int index) : rtsp_base(std::move(dev), index) {}
  ~rtsp_live() override;

  bool start(const JTNetPreviewParam &param) override;
  bool start(const JTNetPreviewParam &param, const std::string &url) override;
  bool start(const JTNetRecordPlayParamEx &param, const std::string &url) override;
  void stop() override;
  void notify_status(bool connected) override;
  bool set_command(const rtsp_play_control *cmd) override;
  void frame_callback(const uint8_t *frame, size_t size) override { deliver(main_slot, frame, size); }
  void frame_callback_second(const uint8_t *frame, size_t size) override { deliver(second_slot, frame, size); }

  // The stream address in use (empty before a start).
  std::string url() const;

 private:
  // Live status codes to the caller.
  enum : uint32_t {
    live_open = 201, live_playing = 202, live_failed = 203, live_frame_info = 209,
    live_auth_failed = 104, live_auth_unsupported = 309,
    play_auth_failed = 300, play_auth_unsupported = 302, play_other = 303, play_playing = 304,
    play_ended = 305, play_info = 324,
  };
  struct target {
    std::string host, port, path;
  };

  void state_cb(rtsp::client::connect_state s) { on_state(main_slot, s); }
  void state_cb_second(rtsp::client::connect_state s) { on_state(second_slot, s); }
  void stream_info_cb(rtsp::client::stream_param p) { on_stream_info(main_slot, p); }
  void stream_info_cb_second(rtsp::client::stream_param p) { on_stream_info(second_slot, p); }

  void on_state(int s, rtsp::client::connect_state state);
  void on_stream_info(int s, const rtsp::client::stream_param &);
  // The second host refused Digest: its connection ends for good and the caller is told (309),
  // while the device's own connection goes on.
  void drop_second();
  void deliver(int s, const uint8_t *frame, size_t size);
  void connect_slot(int s, const target &t);
  rtsp::client::connect_param make_param(int s, const target &t);
  // To the status callback of the record; while_running: only while the stream runs.
  void report(uint32_t code, bool while_running = true);
  void call_frame(const void *frame, uint32_t length);
  std::shared_ptr<device> lock_device_for_start();

  mutable std::mutex url_mutex_;
  std::string url_;
  boost::shared_ptr<rtsp::client::client> client_[2];
  bool param_saved_ = false;
  bool playback_kind_ = false;
  std::atomic<bool> is_playing_{false};  // touched on the callback thread and by stop
  bool end_pending_ = false;  // a playback's end is marked once after each playing report
  JTNetPreviewParam preview_{};
  JTNetRecordPlayParamEx playback_{};
};

}  // namespace wz_onvifs
