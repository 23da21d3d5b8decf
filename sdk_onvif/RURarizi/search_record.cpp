#include "search_record.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "JTOnvif.h"
#include "device.h"
#include "layer_settings.h"
#include "nvc_internal.h"

namespace wz_onvifs {

namespace {

// Most results one search takes: every result it asks the device for (MaxMatches), kept or not,
// so that a device sending more fails the search however its results read.
constexpr size_t kMaxResults = static_cast<size_t>(kNvcEventMaxMatches);

using day_list_fn = void (*)(const void *records, uint64_t count, void *user);
using day_result_fn = void (*)(const void *record, int count, void *user);

bool valid_month(const JTNetRecordTime &t) { return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12; }

int last_day(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Local calendar time to seconds; false when the fields name no such moment (31 April, hour 24).
bool local_seconds(int year, int month, int day, int hour, int minute, int second, time_t &out) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  out = mktime(&t);
  return out != static_cast<time_t>(-1) && t.tm_year == year - 1900 && t.tm_mon == month - 1 && t.tm_mday == day &&
         t.tm_hour == hour && t.tm_min == minute && t.tm_sec == second;
}

JTNetRecordTime record_time_of(time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  JTNetRecordTime r{};
  r.year = static_cast<uint16_t>(t.tm_year + 1900);
  r.month = static_cast<uint8_t>(t.tm_mon + 1);
  r.day = static_cast<uint8_t>(t.tm_mday);
  r.hour = static_cast<uint8_t>(t.tm_hour);
  r.minute = static_cast<uint8_t>(t.tm_min);
  r.second = static_cast<uint8_t>(t.tm_sec);
  return r;
}

}  // namespace

std::optional<bool> recording_value(std::string_view message) {
  static constexpr std::string_view kName = "IsRecording";
  // The last '<' and '>' before the occurrence looked at come from one forward scan, so that no
  // text, however made, is read more than a few times over.
  size_t scanned = 0, open = std::string_view::npos, last_close = std::string_view::npos;
  for (size_t at = message.find(kName); at != std::string_view::npos; at = message.find(kName, at + kName.size())) {
    for (; scanned < at; ++scanned) {
      if (message[scanned] == '<')
        open = scanned;
      else if (message[scanned] == '>')
        last_close = scanned;
    }
    // Only an occurrence inside a start tag names the item; the value is that tag's Value
    // attribute, whatever the order of the attributes and the quotes used.
    if (open == std::string_view::npos) continue;
    if (last_close != std::string_view::npos && last_close > open) continue;
    const size_t close = message.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = message.substr(open, close - open);
    size_t v = tag.find("Value=");
    while (v != std::string_view::npos && v > 0 && !isspace(static_cast<unsigned char>(tag[v - 1])))
      v = tag.find("Value=", v + 1);
    if (v == std::string_view::npos || v + 6 >= tag.size()) return std::nullopt;
    const char quote = tag[v + 6];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const size_t end = tag.find(quote, v + 7);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = tag.substr(v + 7, end - v - 7);
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<record_event> kept_event(time_t time, const char *message) {
  if (!message) return std::nullopt;
  const std::optional<bool> v = recording_value(message);
  if (!v) return std::nullopt;
  return record_event{time, *v};
}

bool month_range(const JTNetRecordTime &from, const JTNetRecordTime &to, time_t &start, time_t &end) {
  if (!valid_month(from) || !valid_month(to)) return false;
  // The last day is searched whole: recordings after its midnight belong to the month too.
  return local_seconds(from.year, from.month, 1, 0, 0, 0, start) &&
         local_seconds(to.year, to.month, last_day(to.year, to.month), 23, 59, 59, end);
}

bool day_range(const JTNetRecordTime &from, const JTNetRecordTime &to, time_t &start, time_t &end) {
  return local_seconds(from.year, from.month, from.day, from.hour, from.minute, from.second, start) &&
         local_seconds(to.year, to.month, to.day, to.hour, to.minute, to.second, end);
}

std::vector<JTNetRecordDayInfo> recording_days(const std::vector<record_event> &events) {
  std::vector<JTNetRecordDayInfo> out;
  for (const record_event &e : events) {
    if (!e.recording) continue;
    JTNetRecordDayInfo d{};
    d.size = sizeof d;
    const JTNetRecordTime t = record_time_of(e.time);
    d.day.year = t.year;
    d.day.month = t.month;
    d.day.day = t.day;
    out.push_back(d);
  }
  return out;
}

std::vector<record_interval> recording_intervals(const std::vector<record_event> &events) {
  std::vector<record_interval> out;
  record_interval cur{};
  bool open = false;
  for (const record_event &e : events) {
    if (e.recording && !open) {
      cur = record_interval{};
      cur.size = 12;
      cur.start = record_time_of(e.time);
      open = true;
    } else if (!e.recording && open) {
      cur.end = record_time_of(e.time);
      out.push_back(cur);
      open = false;
    }
  }
  return out;  // an interval still open at the end is not reported
}

// --- the search -----------------------------------------------------------------------------

search_record::~search_record() { stop_search(); }

bool search_record::set_request(const JTNetQueryRecordFileByMonthParam &req) {
  time_t s, e;
  if (!req.day_list_callback || !month_range(req.start, req.end, s, e)) return false;
  month_ = req;
  return true;
}

bool search_record::set_request(const JTNetQueryRecordFileByDayParam &req) {
  time_t s, e;
  if (!req.callback || !day_range(req.start, req.end, s, e)) return false;
  day_ = req;
  return true;
}

void search_record::start(std::shared_ptr<NVC_Dev_s> handle) {
  handle_ = std::move(handle);
  running_ = true;
  polling_ = true;
  worker_ = std::thread([self = shared_from_this()] { self->search_event_thread(); });
}

void search_record::halt() {
  // Shut before the flags fall: a worker that sees them clear and goes to its end call finds the
  // gate shut.
  gate_.close();
  running_ = false;
  polling_ = false;
  cancel_->cancel();
}

template <typename Fn>
void search_record::deliver(Fn &&fn) {
  device::call_out(gate_, dev_, std::forward<Fn>(fn));
}

int search_record::stop_search() {
  halt();
  gate_.wait_out();
  if (worker_.joinable()) {
    // Stopped from the worker itself (by the requester inside its callback, or as the last owner
    // going away there), or from any callback of the layer: it ends on its own, and nothing of it
    // reaches the requester or the wire.
    if (worker_.get_id() == std::this_thread::get_id() || hl::call_gate::in_call()) {
      worker_.detach();
      return 0;
    }
    worker_.join();
  }
  handle_.reset();
  return 0;
}

int search_record::get_time(time_t &start, time_t &end) const {
  start = end = 0;
  if (dev_.expired()) return -1;
  if (day_) return day_range(day_->start, day_->end, start, end) ? 0 : -1;
  if (month_) return month_range(month_->start, month_->end, start, end) ? 0 : -1;
  return -1;
}

void search_record::search_event_thread() {
  // Every call of this search ends at its stop, whatever else runs on the handle.
  const nvc_cancel_scope scope(cancel_);
  using clock = std::chrono::steady_clock;
  const layer_settings &settings = layer_settings::instance();
  const int limit_ms = std::max(settings.record_limit_ms.load(), 0);
  const int ceiling_ms = std::max(settings.record_ceiling_ms.load(), 0);
  const clock::time_point began_at = clock::now();
  NVC_Dev_s *const h = handle_.get();
  time_t start = 0, end = 0;
  int r = -1;
  if (const std::shared_ptr<device> dev = dev_.lock(); dev && h) {
    // The login thread's profile refresh waits for the search calls, whose checks read the
    // handle's profile cache. Held for the calls only: the requester may stop or reconnect the
    // device from its callbacks, and the login thread is then joined.
    const device::handle_use use = dev->use_handle();
    // The search polls the token of its own FindEvents reply, never the one the handle keeps
    // (another search's, when this reply has none); the summary kept in the handle is written by
    // one search at a time.
    char token[kNvcTokenBytes] = {0};
    const bool began = dev->with_search_capa(running_, [&] {
      r = NVC_GetRecordSummary(h);
      (void)get_time(start, end);
      if (r == 0 && running_) r = NVC_FindRecordEventsToken(h, start, end, token);
    });
    // The summary and FindEvents bring no results: they count against both limits. Rounded up:
    // the poll's own ceiling never ends after the search's.
    const int64_t used = std::chrono::ceil<std::chrono::milliseconds>(clock::now() - began_at).count();
    if (began && r == 0 && running_ && ((limit_ms > 0 && used >= limit_ms) || (ceiling_ms > 0 && used >= ceiling_ms)))
      r = kNvcSearchTimedOut;
    if (began && r == 0 && running_) {
      __NVC_Search_Record rec{};
      rec.result_callback = &search_record::eventInfoCallback;
      rec.status_callback = &search_record::eventInfoStatusCallback;
      rec.user_data = this;
      rec.active = &polling_;
      rec.search_token = token;
      rec.wait_ms = settings.record_wait_ms;
      rec.limit_ms = limit_ms;
      rec.ceiling_ms = ceiling_ms > 0 ? ceiling_ms - used : 0;
      r = NVC_GetRecordEventsResults(h, &rec);
    }
  }
  // A stopped search reports nothing, however its calls ended.
  if (!running_) return;
  // A search with more events than it keeps has no whole calendar to give either.
  if (r != 0 || overflow_) return fail_search();
  parse_all_events();
  if (running_) (void)NVC_ExportRecordData(h, start, end);
}

void search_record::end_search() {
  if (month_) {
    const JTNetQueryRecordFileByMonthParam &req = *month_;
    deliver([&] { req.day_list_callback(nullptr, 0, req.user); });
  } else if (day_) {
    const JTNetQueryRecordFileByDayParam &req = *day_;
    deliver([&] { reinterpret_cast<day_result_fn>(req.callback)(nullptr, 0, req.user); });
  }
}

void search_record::fail_search() {
  const JTNetRecordErrorCallback cb =
      month_ ? month_->no_permission_callback : (day_ ? day_->no_permission_callback : nullptr);
  void *const user = month_ ? month_->user : (day_ ? day_->user : nullptr);
  if (cb) {
    JTNetRecordSearchError error{};
    error.kind = JTONVIF_RECORD_SEARCH_FAILED;
    deliver([&] { cb(&error, user); });
  }
  end_search();
}

void search_record::eventInfoCallback(void *list, int32_t count, void *user) {
  auto *self = static_cast<search_record *>(user);
  if (!list) {
    // The result stage follows once the poll has returned, and only when it succeeded: a poll
    // that failed half-way has no calendar to give.
    printf("Got all events!\n");
    return;
  }
  if (count < 1) return;
  auto **results = static_cast<tt__FindEventResult **>(list);
  // Only the time and the recording state are kept, and no more results are taken than the search
  // asked for: a device that sends more ends the poll and fails the search.
  for (int32_t i = 0; i < count && self->polling_; ++i) {
    if (self->results_ >= kMaxResults) {
      self->overflow_ = true;
      self->polling_ = false;
      break;
    }
    ++self->results_;
    const tt__FindEventResult *r = results[i];
    if (!r || !r->Event) continue;
    if (const std::optional<record_event> e = kept_event(r->Time, r->Event->Message.__any)) self->events_.push_back(*e);
  }
}

void search_record::eventInfoStatusCallback(int32_t status, void *) { printf("Event search status is %d \n", status); }

void search_record::parse_all_events() {
  if (month_ && running_)
    filter_push_by_month();
  else if (day_ && running_)
    filter_push_by_day();
}

void search_record::filter_push_by_month() {
  const JTNetQueryRecordFileByMonthParam &req = *month_;
  const day_list_fn cb = req.day_list_callback;
  if (!dev_.expired()) {
    for (const JTNetRecordDayInfo &d : recording_days(events_)) {
      if (!running_) break;
      deliver([&] { cb(&d, 1, req.user); });
    }
  }
  deliver([&] { cb(nullptr, 0, req.user); });
}

void search_record::filter_push_by_day() {
  const JTNetQueryRecordFileByDayParam &req = *day_;
  const auto cb = reinterpret_cast<day_result_fn>(req.callback);
  if (!dev_.expired()) {
    for (const record_interval &r : recording_intervals(events_)) {
      if (!running_) break;
      deliver([&] { cb(&r, 1, req.user); });
    }
  }
  deliver([&] { cb(nullptr, 0, req.user); });
}

}  // namespace wz_onvifs
