/*
 * Queues a stream's frames under consecutive sequence numbers, chooses where a reader starts, and
 * pairs read requests with frames. The queue holds weak pointers, and trim drops from its front
 * the frames whose memory was reused. A request that cannot be met waits in pending and is retried
 * by the next write. av_stream starts readers at key frames through key_index, dualtalk_stream at
 * the newest frame. The registry keeps weak references, so a stream goes with its last user.
 * Callers hold the stream mutex around the stream methods; post_outbox gives it up.
 */
#include "stream.h"

#include <boost/asio/post.hpp>
#include <algorithm>

#include "allocator.h"
#include "buffer_clock.h"
#include "jt_frame.h"

namespace jt_buffer {

namespace {

uint8_t frame_type_of(const boost::weak_ptr<char> &data, uint64_t size, bool *locked = nullptr) {
  boost::shared_ptr<char> p = data.lock();
  if (locked) *locked = static_cast<bool>(p);
  return p ? frame_type(p.get(), size) : 0;
}

}  // namespace

uint8_t frame_type(const char *data, uint64_t size) {
  return (data && size > 4) ? static_cast<uint8_t>(data[4]) : 0;
}

stream_base::stream_base() : last_write_time(steady_ns()), created_at(last_write_time) {}

stream_base::~stream_base() = default;

// Sequence numbers in the queue have no gaps, since frames join at the back with next_seq++ and
// leave at the front. With front 10 and back 14, seq 12 is element 2, while 9 and 15 give null.
const frame_entry *stream_base::entry(uint64_t seq) const {
  if (frames.empty() || seq < frames.front().seq || seq > frames.back().seq) return nullptr;
  return &frames[seq - frames.front().seq];
}

void stream_base::trim() {
  if (frames.empty()) return;
  allocator &a = allocator::instance();
  // Stops at the first fresh frame, as the ring reuses the oldest memory first. key_index is cut
  // at the same sequence number, so its entries refer to frames still in the queue.
  while (!frames.empty()) {
    if (a.is_fresh(frames.front().data)) {
      erase_index_before(frames.front().seq);
      return;
    }
    frames.pop_front();
  }
  clear_index();
}

void stream_base::add_pending(asyn_read_mid *r, read_callback cb) {
  pending.push_back(pending_read{r->name, r, std::move(cb)});
}

void stream_base::run_pending() {
  // The count is taken up front: read_nolock may put an unmet request back at the tail, and a loop
  // until empty would then never end.
  for (size_t n = pending.size(); n > 0 && !pending.empty(); --n) {
    pending_read p = std::move(pending.front());
    pending.pop_front();
    read_nolock(std::move(p.callback), p.reader);
  }
}

namespace {

// "over" when frames were lost to the reader; "bHide" (with the stamps of the 'V' frame that
// follows) on a reference frame meant for decoding only.
hl::json::shared_value make_info(bool lost, bool extra, const stream_base &s, const asyn_read_mid &r) {
  if (!lost && !extra) return {};
  rapidjson::Document d;
  d.SetObject();
  auto &al = d.GetAllocator();
  if (lost) d.AddMember("over", true, al);
  if (extra) {
    d.AddMember("bHide", true, al);
    // position still names the 'V' frame here, as the path that hands out a reference does not
    // advance it.
    if (const frame_entry *f = s.entry(r.position)) {
      boost::shared_ptr<char> p = f->data.lock();
      __JT_FRAME_S__ head;
      if (p && wznet::jt_frame_head_decode(reinterpret_cast<const uint8_t *>(p.get()), f->size, head)) {
        d.AddMember("pts", rapidjson::Value(static_cast<uint64_t>(head.pts)), al);
        d.AddMember("time", rapidjson::Value(static_cast<uint64_t>(head.time)), al);
      }
    }
  }
  return hl::json::shared_value(std::move(d));
}

}  // namespace

// Either sends cb on its way with a frame or parks it in pending with reading left set. When a
// start must be located, find_start answers 0 for none yet, 1 when wb already holds a reference
// frame to send, and 2 when position is set and the normal checks follow.
void stream_base::read_nolock(read_callback cb, asyn_read_mid *r) {
  trim();
  if (frames.empty()) {
    add_pending(r, std::move(cb));
    return;
  }
  bool lost = false;
  bool extra = false;
  weak_buffer wb;
  for (;;) {
    if (r->need_locate) {
      // overrun stays set while the request is parked, so the loss is still told with the frame
      // that is delivered at last.
      lost = lost || r->overrun;
      const int found = find_start(*r, wb);
      if (found == 0) {
        add_pending(r, std::move(cb));
        return;
      }
      r->need_locate = false;
      // The reference goes out under the tick of its 'V' frame. position is left on that frame, so
      // a following read continues with it.
      if (found == 1) {
        extra = true;
        wb.tick = r->tick;
        break;
      }
    }
    if (r->position < frames.front().seq) {
      // Frames the reader had not received yet were dropped: on to the next key frame.
      r->need_locate = true;
      r->overrun = true;
      continue;
    }
    if (r->position >= frames.back().seq) {
      // The newest frame is handed out only once a later one has been stored.
      add_pending(r, std::move(cb));
      return;
    }
    const frame_entry &f = *entry(r->position);
    r->tick = f.tick;
    wb.data = f.data;
    wb.size = f.size;
    wb.tick = f.tick;
    ++r->position;
    break;
  }
  // The delivered frame keeps the reader's token alive: a copy of the token does that without a
  // control block (and a pool lock) per frame.
  wb.holder = r->token;
  wb.info = make_info(lost, extra, *this, *r);
  r->in_callback = true;
  if (deferring)
    outbox.push_back(delivery{&r->io, std::move(cb), std::move(wb)});
  else
    boost::asio::post(r->io, [cb = std::move(cb), wb = std::move(wb)]() { cb(wb); });
  r->reading = false;
  r->in_callback = false;
  r->overrun = false;
}

void stream_base::post_outbox(std::unique_lock<adaptive_mutex> &lock) {
  if (outbox.empty()) {
    lock.unlock();
    return;
  }
  // post_mutex is taken before the stream lock is given up, so the batches of two writes are
  // posted in order. It is held to the end because a reader's release waits on it before the
  // reader's io may go away.
  std::lock_guard<adaptive_mutex> posting_lock(post_mutex);
  posting.swap(outbox);
  lock.unlock();
  for (delivery &d : posting)
    boost::asio::post(*d.io, [cb = std::move(d.callback), wb = std::move(d.frame)]() { cb(wb); });
  posting.clear();
}

// --- av_stream ---

av_stream::~av_stream() {
  last_audio_frame.reset();
  last_key_frame.reset();
  key_index.clear();
}

void av_stream::erase_index_before(uint64_t seq) {
  while (!key_index.empty() && key_index.front().seq < seq) key_index.pop_front();
}

void av_stream::index_frame(uint64_t tick, const hl::shared_buffer &frame, uint64_t seq) {
  // An 'I' frame stands alone and has no reference. A 'V' frame carries the latest 'I' frame, or
  // nothing if none has come yet, and is a starting point as well.
  switch (frame_type(frame.data(), frame.size())) {
    case 'I':
      last_key_tick = tick;
      key_index.push_back(key_entry{tick, {}, seq});
      last_key_frame = frame;
      break;
    case 'V':
      last_key_tick = tick;
      key_index.push_back(key_entry{tick, last_key_frame, seq});
      break;
    case 'A':
      last_audio_frame = frame;
      break;
    default:
      break;
  }
}

void av_stream::capture(const std::string &name, boost::container::vector<weak_buffer, void, void> &out) {
  if (key_index.empty()) return;
  boost::shared_ptr<char> token = force_shared_manager::instance().add(name);
  const key_entry &e = key_index.back();
  if (!e.reference.empty()) {
    weak_buffer wb;
    wb.holder = token;
    wb.data = e.reference.ptr();
    wb.size = e.reference.size();
    wb.tick = e.tick;
    out.push_back(wb);
  }
  if (const frame_entry *f = entry(e.seq)) {
    weak_buffer wb;
    wb.holder = token;
    wb.data = f->data;
    wb.size = f->size;
    wb.tick = f->tick;
    out.push_back(wb);
  }
}

void av_stream::add_reader(asyn_read_mid &r) {
  r.tick = 0;
  if (key_index.empty()) {
    r.need_locate = true;
  } else if (!r.need_locate) {
    r.tick = r.index_time;
    // Reading starts directly at index_time only if a live frame other than 'V' has exactly that
    // tick. A 'V' frame needs its reference first, and the remaining cases fall back to the first
    // key frame at or after index_time.
    auto it = std::find_if(frames.begin(), frames.end(), [&](const frame_entry &f) { return f.tick >= r.tick; });
    if (it != frames.end() && it->tick == r.tick) {
      r.position = it->seq;
      bool locked = false;
      const uint8_t type = frame_type_of(it->data, it->size, &locked);
      if (!locked || type == 'V') r.need_locate = true;
    } else {
      r.need_locate = true;
    }
  } else {
    // With write_tick 9,000,000 and one second since the last write, present is 10,000,000, and
    // before_time 3 gives target 7,000,000. Among keys at 4, 6 and 8 million the search stops at
    // 8, and is_before_iframe steps back to 6. If no key is that late, is_before_iframe takes the
    // newest key; without it the reader waits for a key frame at or after target.
    const int64_t now = steady_ns();
    const uint64_t present = static_cast<uint64_t>(std::max<int64_t>(0, now - last_write_time) / 1000) + write_tick;
    // The offset is held in 32 bits, as readers have always been told.
    const uint64_t offset = static_cast<uint32_t>(static_cast<uint32_t>(r.before_time) * 1000000u);
    const uint64_t target = present >= offset ? present - offset : 0;
    auto it = std::find_if(key_index.begin(), key_index.end(), [&](const key_entry &e) { return e.tick >= target; });
    if (it != key_index.end()) {
      if (it->tick == target || !r.is_before_iframe || it == key_index.begin())
        r.tick = it->tick;
      else
        r.tick = std::prev(it)->tick;
    } else {
      r.tick = r.is_before_iframe ? key_index.back().tick : target;
    }
  }
  r.token = force_shared_manager::instance().add(r.name);
}

int av_stream::find_start(asyn_read_mid &r, weak_buffer &reference) {
  // Searched anew by tick, so a key frame trimmed since add_reader is replaced by the next one
  // still held.
  auto it = std::find_if(key_index.begin(), key_index.end(), [&](const key_entry &e) { return e.tick >= r.tick; });
  if (it == key_index.end()) return 0;
  r.tick = it->tick;
  r.position = it->seq;
  if (!it->reference.empty()) {
    reference.data = it->reference.ptr();
    reference.size = it->reference.size();
    return 1;
  }
  return 2;
}

// --- dualtalk_stream ---

// Talk readers start at the newest frame, found by sequence number: frames stored within one
// microsecond share a tick, and a tick search would start at the oldest of them.
void dualtalk_stream::add_reader(asyn_read_mid &r) {
  r.tick = frames.empty() ? 0 : frames.back().tick;
  // In an empty stream next_seq is the number the next frame will get, so find_start returns 0
  // until that frame is stored.
  r.position = frames.empty() ? next_seq : frames.back().seq;
  r.need_locate = true;
  r.token = force_shared_manager::instance().add(r.name);
}

int dualtalk_stream::find_start(asyn_read_mid &r, weak_buffer &) {
  if (frames.empty() || r.position > frames.back().seq) return 0;
  // If the wanted frame was dropped, the oldest one left takes its place, whatever its type.
  const frame_entry &f = r.position < frames.front().seq ? frames.front() : *entry(r.position);
  r.tick = f.tick;
  r.position = f.seq;
  return 2;
}

// --- stream_manager ---

stream_manager &stream_manager::instance() {
  static stream_manager *const m = new stream_manager;
  return *m;
}

boost::shared_ptr<stream_base> stream_manager::get_or_create(const std::string &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(key);
  if (it != streams_.end()) {
    if (boost::shared_ptr<stream_base> s = it->second.lock()) return s;
  }
  stream_base *raw = nullptr;
  // The key's prefix chooses the kind: "av_1" makes an av_stream, and a key with neither prefix
  // yields null, which callers treat as a refusal.
  if (key.compare(0, 2, "av") == 0)
    raw = new av_stream;
  else if (key.compare(0, 8, "dualtalk") == 0)
    raw = new dualtalk_stream;
  else
    return {};
  boost::shared_ptr<stream_base> s(raw, deleter{this, key}, pool_alloc());
  // Replaces an entry whose stream is gone but not yet deleted; that stream's deleter then leaves
  // this entry alone.
  streams_[key] = s;
  return s;
}

void stream_manager::delete_stream(stream_base *s, const std::string &key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(key);
    if (it != streams_.end() && it->second.expired()) streams_.erase(it);
  }
  delete s;
}

std::vector<std::pair<std::string, boost::shared_ptr<stream_base>>> stream_manager::live_streams() {
  std::vector<std::pair<std::string, boost::shared_ptr<stream_base>>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &kv : streams_)
    if (boost::shared_ptr<stream_base> s = kv.second.lock()) out.emplace_back(kv.first, std::move(s));
  return out;
}

}  // namespace jt_buffer
