/*
 * Turns the public handles and JSON documents into calls on streams, readers, writers and the
 * arena. A document is reduced to a stream key by parse, and stream_manager finds or makes the
 * stream for that key. The handles hold a shared pointer to a writer or reader object; without
 * one, a call returns a refusal or an empty value. The report functions add what they read from
 * the arena, the live streams and the reader tokens to the caller's document. init gives the arena
 * its size and so belongs before the first write.
 */
#include "jt_buffer.h"

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>

#include "allocator.h"
#include "buffer_clock.h"
#include "hl/net_driver.h"
#include "stream.h"

namespace jt_buffer {

namespace {

// Null means the real steady clock. Atomic because set_clock may run while other threads stamp
// frames.
std::atomic<clock_function> g_clock{nullptr};

boost::asio::io_context &library_io() { return ho::net_service2<_wz_buffer_pthread>::instance().io(); }

void add_uint(hl::json::document &doc, const char *key, uint64_t v) {
  doc.AddMember(rapidjson::Value(key, doc.GetAllocator()), rapidjson::Value(v), doc.GetAllocator());
}

}  // namespace

int64_t steady_ns() {
  // Loaded once into fn: a second load could see null after set_clock(nullptr) and call through
  // it.
  if (clock_function fn = g_clock.load(std::memory_order_acquire)) return fn();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock(clock_function fn) { g_clock.store(fn, std::memory_order_release); }

const char *write_status_name(write_status s) {
  switch (s) {
    case write_status::stored: return "stored";
    case write_status::filtered: return "filtered";
    case write_status::no_memory: return "no memory";
    case write_status::too_large: return "too large";
    case write_status::bad_length: return "bad length";
    case write_status::empty: return "empty";
    case write_status::not_started: return "not started";
  }
  return "unknown";
}

extern_info &extern_info_instance() {
  // Allocated once and not destroyed, so a writer still running at process exit can fetch the
  // callback.
  static extern_info *const e = new extern_info;
  return *e;
}

void init(unsigned long total_size, report_callback cb) {
  allocator::instance().init(total_size);
  extern_info_instance().set_callback(std::move(cb));
}

void init_callback(report_callback cb) { extern_info_instance().set_callback(std::move(cb)); }

// With type "av" and id {"ch":1,"name":"x"} the key grows from "av" to "av_1" to "av_1_x"; the
// member names play no part, but their order does. A value that is neither a string nor a 32-bit
// int, or an id that is no object, gives the empty key that callers treat as a refusal.
std::string parse(const hl::json::document &doc, hl::json::shared_value *id) {
  if (!doc.IsObject()) return {};
  auto type = doc.FindMember("type");
  if (type == doc.MemberEnd() || !type->value.IsString()) return {};
  std::string key = type->value.GetString();
  auto ids = doc.FindMember("id");
  if (ids != doc.MemberEnd()) {
    if (!ids->value.IsObject()) return {};
    for (auto &m : ids->value.GetObject()) {
      key += '_';
      if (m.value.IsString())
        key += m.value.GetString();  // up to the first NUL
      else if (m.value.IsInt())
        key += std::to_string(m.value.GetInt());
      else
        return {};
    }
    // Reached after all values passed, so a refused document leaves *id as it was.
    if (id) *id = hl::json::shared_value(ids->value);
  }
  return key;
}

void capture(const hl::json::document &doc, boost::container::vector<weak_buffer, void, void> &out) {
  const std::string key = parse(doc);
  if (key.empty()) return;
  auto info = doc.FindMember("info");
  if (info == doc.MemberEnd() || !info->value.IsObject()) return;
  auto reader = info->value.FindMember("reader");
  if (reader == info->value.MemberEnd() || !reader->value.IsString()) return;
  boost::shared_ptr<stream_base> s = stream_manager::instance().get_or_create(key);
  if (!s) return;
  // s is declared before the lock, so the mutex is unlocked before s lets go of what may be the
  // last reference to the stream that contains it.
  std::lock_guard<adaptive_mutex> lock(s->mutex);
  s->trim();
  s->capture(reader->value.GetString(), out);
}

void get_buffer_info(hl::json::document &doc) {
  if (!doc.IsObject()) return;
  const allocator::counters c = allocator::instance().get_counters();
  add_uint(doc, "total_size", c.total_size);
  add_uint(doc, "cur_use_size", c.cur_use_size);
  add_uint(doc, "cur_force_size", c.cur_force_size);
  add_uint(doc, "min_use_size", c.min_use_size);
  add_uint(doc, "less_limit_count", c.less_limit_count);
}

void get_streams_info(hl::json::document &doc) {
  if (!doc.IsObject()) return;
  auto &al = doc.GetAllocator();
  // Copies of the live streams: the last of them may go here, and its release takes the registry
  // lock, so the copies are dropped outside it.
  auto streams = stream_manager::instance().live_streams();
  for (auto &kv : streams) {
    stream_base &s = *kv.second;
    rapidjson::Value obj(rapidjson::kObjectType);
    {
      std::lock_guard<adaptive_mutex> lock(s.mutex);
      // Microseconds since the stream was created, while write_tick and last_key_tick count from
      // its first frame, so the values do not share a zero.
      const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, steady_ns() - s.created_at) / 1000);
      obj.AddMember("now_tick_time", rapidjson::Value(now), al);
      obj.AddMember("write_tick_time", rapidjson::Value(s.write_tick), al);
      obj.AddMember("last_I_tick_time", rapidjson::Value(s.last_key_tick), al);
      for (auto &r : s.readers) {
        // The last handle is gone, but its release has not yet got this lock to remove the entry.
        // For a live entry raw stays valid here, as the release must take the same lock before it
        // deletes the reader.
        if (r.second.weak.expired()) continue;
        const asyn_read_mid &rd = *r.second.raw;
        rapidjson::Value ro(rapidjson::kObjectType);
        ro.AddMember("is_reading", rd.reading, al);
        ro.AddMember("is_callback", rd.in_callback, al);
        ro.AddMember("read_tick_time", rapidjson::Value(rd.read_tick), al);
        obj.AddMember(rapidjson::Value(r.first.c_str(), al), ro, al);
      }
    }
    doc.AddMember(rapidjson::Value(kv.first.c_str(), al), obj, al);
  }
}

void get_force_info(hl::json::document &doc) {
  if (!doc.IsObject()) return;
  auto &al = doc.GetAllocator();
  rapidjson::Value arr(rapidjson::kArrayType);
  for (auto &e : force_shared_manager::instance().snapshot()) {
    rapidjson::Value o(rapidjson::kObjectType);
    o.AddMember(rapidjson::Value(e.first.c_str(), al), rapidjson::Value(static_cast<int64_t>(e.second)), al);
    arr.PushBack(o, al);
  }
  doc.AddMember("readers", arr, al);
}

// --- handles ---

bool sync_write::start(const hl::json::document &doc) {
  mid_ = sync_write_mid::create_writer(doc);
  return static_cast<bool>(mid_);
}

write_status sync_write::write(const hl::buffer_view *views, size_t count) {
  if (!mid_) return write_status::not_started;
  return mid_->write(views, count);
}

void sync_write::stop() { mid_.reset(); }

asyn_read::asyn_read() : io_(library_io()) {}
asyn_read::asyn_read(boost::asio::io_context &io) : io_(io) {}
asyn_read::~asyn_read() = default;

bool asyn_read::start(const hl::json::document &doc) {
  // Released first, so the old reader has left the stream's reader table before a new one, perhaps
  // under the same name, is entered.
  mid_.reset();
  mid_ = asyn_read_mid::create_read(io_, doc);
  return static_cast<bool>(mid_);
}

bool asyn_read::read(read_callback cb) { return mid_ ? mid_->read(std::move(cb)) : false; }

weak_buffer asyn_read::read_latest_frame(std::initializer_list<int> types) {
  return mid_ ? mid_->read_latest_frame(types) : weak_buffer{};
}

encode_info asyn_read::get_encode_info() { return mid_ ? mid_->get_encode_info() : encode_info{}; }

}  // namespace jt_buffer
