/*
 * Makes the writer and reader objects of a stream and carries frames into it. A write checks the
 * frame's head and codec, copies the views into an arena block, then stamps, queues and indexes
 * the frame under the stream lock and serves waiting reads. A read is answered at once from the
 * queue or waits in the stream until a later write answers it. Writers and readers hold a strong
 * pointer that keeps their stream alive, and the reader's deleter undoes its registration.
 */
#include <boost/make_shared.hpp>
#include <algorithm>
#include <cstring>
#include <limits>

#include "allocator.h"
#include "buffer_clock.h"
#include "buffer_log.h"
#include "jt_frame.h"
#include "stream.h"

namespace jt_buffer {

// --- writer ---

boost::shared_ptr<sync_write_mid> sync_write_mid::create_writer(const hl::json::document &doc) {
  hl::json::shared_value id;
  const std::string key = parse(doc, &id);
  if (key.empty()) return {};
  boost::shared_ptr<stream_base> s = stream_manager::instance().get_or_create(key);
  if (!s) return {};
  std::lock_guard<adaptive_mutex> lock(s->mutex);
  if (s->has_writer) buffer_log("create_writer", 287, "_one_stream_only_one_write_thanks");
  s->info = id;
  s->has_writer = true;
  return boost::make_shared<sync_write_mid>(s);
}

namespace {

// Holds frames of codecs 3 to 6 back, and reports when such frames begin and when they end.
// Returns whether the frame is stored; *report is set when the state changed.
bool filde_mjpeg(stream_base &s, const hl::buffer_view &first, int *report) {
  *report = -1;
  if (first.size < wznet::kJtFrameHeadSize) {
    buffer_log("filde_mjpeg", 326, "first data size < %u", static_cast<unsigned>(wznet::kJtFrameHeadSize));
    return true;
  }
  const uint8_t codec = static_cast<const uint8_t *>(first.data)[5];
  const bool mjpeg = codec >= 3 && codec <= 6;
  if (mjpeg) {
    // exchange picks out the frame that changed the state: with video_ok true, a first frame of
    // codec 4 sets report 0, the next one finds false and leaves -1, and a following frame of
    // codec 2 sets 1.
    if (s.video_ok.exchange(false)) *report = 0;
    return false;
  }
  if (!s.video_ok.exchange(true)) *report = 1;
  return true;
}

// The head may be spread over the first views.
bool gather_head(const hl::buffer_view *views, size_t count, uint8_t head[wznet::kJtFrameHeadSize]) {
  size_t have = 0;
  // With views of 16 and 100 bytes and a head of 40, the passes copy 16 and then 24. An empty view
  // may have a null pointer, so memcpy is skipped for it.
  for (size_t i = 0; i < count && have < wznet::kJtFrameHeadSize; ++i) {
    const size_t n = std::min(views[i].size, wznet::kJtFrameHeadSize - have);
    if (n) std::memcpy(head + have, views[i].data, n);
    have += n;
  }
  return have == wznet::kJtFrameHeadSize;
}

}  // namespace

write_status sync_write_mid::write(const hl::buffer_view *views, size_t count) {
  if (!views || count == 0) return write_status::empty;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (views[i].size != 0 && !views[i].data) return write_status::empty;
    total += views[i].size;
  }
  if (total == 0) return write_status::empty;
  allocator &a = allocator::instance();
  // Checked in full width: a sum that wrapped in 32 bits would copy past the block.
  if (total > std::numeric_limits<uint32_t>::max() || block_size_for(total) > a.total_size()) {
    buffer_log("alloc_and_copy", 110, "buffer no free!!!");
    return write_status::too_large;
  }
  uint8_t head_bytes[wznet::kJtFrameHeadSize];
  __JT_FRAME_S__ head;
  // A FrameSize of 1000 needs a total of 1040, the 40 head bytes included. The sum is taken in 64
  // bits so that a huge FrameSize cannot wrap round to a match.
  if (!gather_head(views, count, head_bytes) ||
      !wznet::jt_frame_head_decode(head_bytes, sizeof head_bytes, head) ||
      uint64_t(head.FrameSize) + wznet::kJtFrameHeadSize != total) {
    buffer_log("write", 1, "frame of %llu bytes refused: its head does not describe it",
               static_cast<unsigned long long>(total));
    return write_status::bad_length;
  }

  int report = -1;
  const bool store = filde_mjpeg(*stream, views[0], &report);
  if (report >= 0) {
    // The callback and the info are copied under their own locks, and both locks are free again
    // when cb runs, so cb may itself call into this stream.
    if (report_callback cb = extern_info_instance().callback()) {
      hl::json::shared_value info;
      {
        std::lock_guard<adaptive_mutex> lock(stream->mutex);
        info = stream->info;
      }
      cb(info, report == 1);
    }
  }
  if (!store) return write_status::filtered;

  auto block = alloc_and_copy(a, views, count, total);
  if (!block.first) return write_status::no_memory;
  hl::shared_buffer frame;
  frame.reset(std::move(block.first), block.second);

  std::unique_lock<adaptive_mutex> lock(stream->mutex);
  stream_base &s = *stream;
  // The allocation may have reused the memory of this stream's oldest frames; they leave the queue
  // before the new one joins it.
  s.trim();
  const int64_t now = steady_ns();
  // Ticks advance by the whole microseconds between writes: with last_tick 5000 and 2,500,900 ns
  // since the last write, the new tick is 7500. The first frame gets 0, and a clock that steps
  // back adds 0, so ticks never decrease, which the searches by tick rely on.
  const uint64_t tick =
      s.last_tick == -1 ? 0 : static_cast<uint64_t>(s.last_tick) + static_cast<uint64_t>(std::max<int64_t>(0, now - s.last_write_time) / 1000);
  s.last_tick = static_cast<int64_t>(tick);
  s.write_tick = tick;
  s.last_write_time = now;
  const uint64_t seq = s.next_seq++;
  s.frames.push_back(frame_entry{tick, frame.ptr(), frame.size(), seq});
  s.index_frame(tick, frame, seq);
  // While this is set, run_pending puts its deliveries in the outbox, and post_outbox posts them
  // once it has released the stream lock.
  s.deferring = true;
  s.run_pending();
  s.deferring = false;
  s.post_outbox(lock);
  return write_status::stored;
}

// --- reader ---

namespace {

// The reader's deleter: unhooks it from its stream, then destroys it outside the stream lock.
struct reader_release {
  void operator()(asyn_read_mid *r) const {
    // The copy keeps the stream, and with it both mutexes, alive past delete r, which may drop the
    // last other reference.
    boost::shared_ptr<stream_base> s = r->stream;
    // Holds the removed callback until the locks are free: destroying it may release what it
    // captured, even another reader of this stream, whose release needs the same lock.
    deferred_callbacks garbage;
    {
      std::lock_guard<adaptive_mutex> lock(s->mutex);
      // Matched by identity: a second reader under the same name keeps its request.
      auto p = std::find_if(s->pending.begin(), s->pending.end(), [r](const pending_read &e) { return e.reader == r; });
      if (p != s->pending.end()) {
        garbage.push_back(std::move(p->callback));
        s->pending.erase(p);
      }
      auto it = s->readers.find(r->name);
      if (it != s->readers.end() && it->second.raw == r) s->readers.erase(it);
    }
    // A frame the writer took for this reader may still be on its way to the reader's io_context.
    { std::lock_guard<adaptive_mutex> barrier(s->post_mutex); }
    delete r;
    garbage.clear();
  }
};

}  // namespace

boost::shared_ptr<asyn_read_mid> asyn_read_mid::create_read(boost::asio::io_context &io, const hl::json::document &doc) {
  const std::string key = parse(doc);
  if (key.empty()) return {};
  auto info = doc.FindMember("info");
  if (info == doc.MemberEnd() || !info->value.IsObject()) return {};
  const rapidjson::Value &in = info->value;
  auto reader = in.FindMember("reader");
  if (reader == in.MemberEnd() || !reader->value.IsString()) return {};
  boost::shared_ptr<stream_base> s = stream_manager::instance().get_or_create(key);
  if (!s) return {};

  bool has_index_time = false;
  uint64_t index_time = 0;
  int32_t before_time = 0;
  bool is_before_iframe = true;
  // index_time takes precedence: before_time and is_before_iframe are looked at only when it is
  // missing or not an unsigned integer.
  auto it = in.FindMember("index_time");
  if (it != in.MemberEnd() && it->value.IsUint64()) {
    has_index_time = true;
    index_time = it->value.GetUint64();
  } else {
    it = in.FindMember("before_time");
    if (it != in.MemberEnd() && it->value.IsInt()) before_time = it->value.GetInt();
    it = in.FindMember("is_before_iframe");
    if (it != in.MemberEnd() && it->value.IsFalse()) is_before_iframe = false;
  }

  // Made before the lock is taken, so that if anything below throws, the lock is gone before the
  // reader's release needs it.
  boost::shared_ptr<asyn_read_mid> r(new asyn_read_mid(s, io), reader_release(), pool_alloc());
  std::lock_guard<adaptive_mutex> lock(s->mutex);
  r->name = reader->value.GetString();
  r->before_time = before_time;
  r->is_before_iframe = is_before_iframe;
  r->index_time = index_time;
  r->need_locate = !has_index_time;
  s->add_reader(*r);
  s->readers.emplace(r->name, stream_base::reader_ref{r, r.get()});
  return r;
}

bool asyn_read_mid::read(read_callback cb) {
  if (cb.empty()) return false;
  std::lock_guard<adaptive_mutex> lock(stream->mutex);
  if (reading) {
    buffer_log("read", 399, "%s call read again before first callback invoked", name.c_str());
    return false;
  }
  // Stays set while the request waits in the stream. Delivery clears it under the lock, so a read
  // made from inside cb is accepted.
  reading = true;
  read_tick = static_cast<uint64_t>(std::max<int64_t>(0, steady_ns() - stream->created_at) / 1000);
  stream->read_nolock(std::move(cb), this);
  return true;
}

weak_buffer asyn_read_mid::read_latest_frame(std::initializer_list<int> types) {
  std::lock_guard<adaptive_mutex> lock(stream->mutex);
  weak_buffer wb;
  const frame_entry *found = nullptr;
  if (stream->frames.empty()) return wb;
  if (types.size() == 0) {
    found = &stream->frames.back();
  } else {
    // Newest first, skipping frames whose memory is gone. found points into the queue and is valid
    // only under the lock; the reader's own position does not move.
    for (auto it = stream->frames.rbegin(); it != stream->frames.rend() && !found; ++it) {
      boost::shared_ptr<char> p = it->data.lock();
      if (!p) continue;
      const uint8_t t = frame_type(p.get(), it->size);
      if (std::find(types.begin(), types.end(), static_cast<int>(t)) != types.end()) found = &*it;
    }
  }
  if (!found) return wb;
  wb.holder = token;
  wb.data = found->data;
  wb.size = found->size;
  wb.tick = found->tick;
  return wb;
}

encode_info asyn_read_mid::get_encode_info() {
  std::lock_guard<adaptive_mutex> lock(stream->mutex);
  return stream->get_encode_info();
}

}  // namespace jt_buffer
