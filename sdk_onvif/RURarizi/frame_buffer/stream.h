// Streams (one writer, many readers, a list of stored frames), their registry, and the reader and
// writer objects behind the public handles.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adaptive_mutex.h"
#include "jt_buffer.h"

namespace jt_buffer {

class asyn_read_mid;

// Tag of the buffer's own io thread (an ho::net_service2).
struct _wz_buffer_pthread {};

// Readers and index entries name frames by their sequence number within the stream, not by a
// pointer into the list: a trimmed frame can then be recognised even when ticks repeat.
struct frame_entry {
  uint64_t tick;
  boost::weak_ptr<char> data;
  uint64_t size;
  uint64_t seq;
};

struct key_entry {
  uint64_t tick;
  hl::shared_buffer reference;  // for a 'V' frame, the 'I' frame stored before it
  uint64_t seq;
};

struct pending_read {
  std::string name;
  asyn_read_mid *reader;
  read_callback callback;
};

// Callbacks removed under the stream lock are destroyed after it is released: a callback may own
// the last reference to a reader, whose release takes that lock.
using deferred_callbacks = std::vector<read_callback>;

// A frame on its way to a reader whose request the writer served.
struct delivery {
  boost::asio::io_context *io;
  read_callback callback;
  weak_buffer frame;
};

class stream_base : public boost::enable_shared_from_this<stream_base> {
 public:
  stream_base();
  virtual ~stream_base();
  stream_base(const stream_base &) = delete;
  stream_base &operator=(const stream_base &) = delete;

  virtual void erase_index_before(uint64_t) {}
  virtual void clear_index() {}
  virtual void index_frame(uint64_t, const hl::shared_buffer &, uint64_t) {}
  virtual void capture(const std::string &, boost::container::vector<weak_buffer, void, void> &) {}
  virtual void add_reader(asyn_read_mid &r) = 0;
  // 0: nothing to start at yet; 1: start found, deliver *reference first; 2: start found.
  virtual int find_start(asyn_read_mid &r, weak_buffer &reference) = 0;
  virtual encode_info get_encode_info() { return {}; }

  // Drops frames the allocator's cursor has passed. Stream lock held.
  void trim();
  // Serves one read request. Stream lock held.
  void read_nolock(read_callback cb, asyn_read_mid *r);
  // Posts what run_pending served for the writer once the stream lock is given up: the reader's
  // thread, woken by the post, then finds the lock free. lock holds the stream lock on entry.
  void post_outbox(std::unique_lock<adaptive_mutex> &lock);
  void add_pending(asyn_read_mid *r, read_callback cb);
  // Runs the requests pending at the time of the call. Stream lock held.
  void run_pending();
  // The frame with this sequence number, or null when it left the list.
  const frame_entry *entry(uint64_t seq) const;

  adaptive_mutex mutex;
  int64_t last_tick = -1;
  int64_t last_write_time;
  std::deque<frame_entry> frames;
  uint64_t next_seq = 0;
  bool has_writer = false;
  std::deque<pending_read> pending;
  uint64_t write_tick = 0;
  uint64_t last_key_tick = 0;
  const int64_t created_at;
  struct reader_ref {
    boost::weak_ptr<asyn_read_mid> weak;
    asyn_read_mid *raw;  // valid under the stream lock while the entry exists
  };
  std::map<std::string, reader_ref> readers;
  std::atomic<bool> video_ok{true};
  hl::json::shared_value info;
  // Set while the writer serves pending requests: deliveries then wait in outbox.
  bool deferring = false;
  std::vector<delivery> outbox;
  // Held while deliveries are posted outside the stream lock (taken after it, never before it). A
  // reader's release passes through it, so no post for a released reader is still under way.
  adaptive_mutex post_mutex;
  std::vector<delivery> posting;  // guarded by post_mutex
};

class av_stream : public stream_base {
 public:
  ~av_stream() override;
  void erase_index_before(uint64_t seq) override;
  void clear_index() override { key_index.clear(); }
  void index_frame(uint64_t tick, const hl::shared_buffer &frame, uint64_t seq) override;
  void capture(const std::string &name, boost::container::vector<weak_buffer, void, void> &out) override;
  void add_reader(asyn_read_mid &r) override;
  int find_start(asyn_read_mid &r, weak_buffer &reference) override;
  encode_info get_encode_info() override { return {last_key_frame, last_audio_frame}; }

  std::deque<key_entry> key_index;
  hl::shared_buffer last_key_frame;
  hl::shared_buffer last_audio_frame;
};

class dualtalk_stream : public stream_base {
 public:
  void add_reader(asyn_read_mid &r) override;
  int find_start(asyn_read_mid &r, weak_buffer &reference) override;
};

class stream_manager {
 public:
  // Never destroyed: streams may be released from any thread until the process ends.
  static stream_manager &instance();

  // The live stream of key, or a new one of the kind the key begins with; empty for no kind.
  boost::shared_ptr<stream_base> get_or_create(const std::string &key);
  // Live streams in ascending key order.
  std::vector<std::pair<std::string, boost::shared_ptr<stream_base>>> live_streams();

 private:
  struct deleter {
    stream_manager *manager;
    std::string key;
    void operator()(stream_base *s) const { manager->delete_stream(s, key); }
  };
  void delete_stream(stream_base *s, const std::string &key);

  std::mutex mutex_;
  std::map<std::string, boost::weak_ptr<stream_base>> streams_;
};

class sync_write_mid {
 public:
  static boost::shared_ptr<sync_write_mid> create_writer(const hl::json::document &doc);
  explicit sync_write_mid(boost::shared_ptr<stream_base> s) : stream(std::move(s)) {}
  write_status write(const hl::buffer_view *views, size_t count);
  void stop() {}

  boost::shared_ptr<stream_base> stream;
};

class asyn_read_mid : public boost::enable_shared_from_this<asyn_read_mid> {
 public:
  static boost::shared_ptr<asyn_read_mid> create_read(boost::asio::io_context &io, const hl::json::document &doc);
  asyn_read_mid(boost::shared_ptr<stream_base> s, boost::asio::io_context &ctx) : stream(std::move(s)), io(ctx) {}

  bool read(read_callback cb);
  weak_buffer read_latest_frame(std::initializer_list<int> types);
  encode_info get_encode_info();
  void stop() {}

  boost::shared_ptr<stream_base> stream;
  int32_t before_time = 0;
  bool is_before_iframe = true;
  bool reading = false;
  bool in_callback = false;
  bool overrun = false;
  uint64_t index_time = 0;
  uint64_t read_tick = 0;
  std::string name;
  bool need_locate = true;
  uint64_t position = 0;  // sequence number of the next frame to hand out
  uint64_t tick = 0;
  boost::asio::io_context &io;
  boost::shared_ptr<char> token;
};

// The frame's type character (byte 4 of its head); 0 when it cannot be read.
uint8_t frame_type(const char *data, uint64_t size);

}  // namespace jt_buffer
