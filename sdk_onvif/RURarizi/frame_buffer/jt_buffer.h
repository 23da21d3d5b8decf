// jt_buffer: the in-process buffer of media frame streams. One writer fills a named stream, any
// number of readers take its frames at their own pace; all frame memory comes from one arena
// reused as a ring. Configured by and reporting through small JSON documents.
#pragma once

#include <boost/container/vector.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "hl/buffer_view.h"
#include "hl/json/document.h"
#include "hl/shared_buffer.h"
#include "hl/strand.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace jt_buffer {

// A frame handed to a reader. Lock data to use the frame: when the lock fails, the memory has been
// reused and the frame is gone.
struct weak_buffer {
  boost::shared_ptr<void> holder;  // keeps the receiving reader's token alive
  boost::weak_ptr<char> data;      // frame head, then payload
  uint64_t size = 0;
  hl::json::shared_value info;     // usually empty: "over" after lost frames, "bHide" on a reference frame
  uint64_t tick = 0;               // microseconds since the stream's first frame
};

struct encode_info {
  hl::shared_buffer key_frame;    // the stream's latest 'I' frame
  hl::shared_buffer audio_frame;  // its latest 'A' frame
};

using report_callback = hl::strand::callback<void(hl::json::shared_value const &, bool), void>;
using read_callback = boost::function<void(weak_buffer const &)>;

// Outcome of one write. The buffer itself never blocks a writer; a frame that is not stored is
// dropped and the writer stays usable.
enum class write_status {
  stored,
  filtered,       // the codec filter holds frames of this codec back
  no_memory,      // nothing in the arena fits now
  too_large,      // larger than the arena can ever hold
  bad_length,     // fewer than 40 bytes, or the head's payload length disagrees with the bytes given
  empty,          // no views or no bytes
  not_started,
};
const char *write_status_name(write_status s);

// The process-wide holder of the report callback.
class extern_info {
 public:
  void set_callback(report_callback cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(cb);
  }
  report_callback callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }

 private:
  std::mutex mutex_;
  report_callback callback_;
};

// Creates the arena once (1 byte to 1 GiB) and installs the report callback.
void init(unsigned long total_size, report_callback cb);
void init_callback(report_callback cb);
extern_info &extern_info_instance();

// The stream key of a document: "type", then "_" and each "id" value in document order. Empty
// when the document does not have that shape. The "id" object is copied to *id when given.
std::string parse(const hl::json::document &doc, hl::json::shared_value *id = nullptr);

// Appends the latest key frame of the document's stream (with the 'I' frame it refers to).
void capture(const hl::json::document &doc, boost::container::vector<weak_buffer, void, void> &out);

// Reports: members added to doc, which must be an object.
void get_buffer_info(hl::json::document &doc);
void get_streams_info(hl::json::document &doc);
void get_force_info(hl::json::document &doc);

class sync_write_mid;
class asyn_read_mid;

class sync_write {
 public:
  // True when a writer was made; replaces any earlier writer of this handle.
  bool start(const hl::json::document &doc);
  // One frame made of the views in order; the first holds the frame head.
  write_status write(const hl::buffer_view *views, size_t count);
  void stop();

 private:
  boost::shared_ptr<sync_write_mid> mid_;
};

class asyn_read {
 public:
  // Callbacks run on the buffer's own io thread.
  asyn_read();
  // Callbacks run on io.
  explicit asyn_read(boost::asio::io_context &io);
  ~asyn_read();
  asyn_read(const asyn_read &) = delete;
  asyn_read &operator=(const asyn_read &) = delete;

  // True when a reader was made; the handle's earlier reader is released.
  bool start(const hl::json::document &doc);
  // Requests the next frame; cb is posted once with it. False when not started, cb is empty, or a
  // request is already outstanding.
  bool read(read_callback cb);
  // The newest frame, or the newest of one of the given type characters.
  weak_buffer read_latest_frame(std::initializer_list<int> types = {});
  encode_info get_encode_info();
  // Nothing to do: a reader ends with its handle or a new start.
  void stop() {}

 private:
  boost::shared_ptr<asyn_read_mid> mid_;
  boost::asio::io_context &io_;
};

}  // namespace jt_buffer
