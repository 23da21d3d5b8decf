// A recording calendar search on one ONVIF device: the days of a month with recordings, or the
// recording intervals of a time range, from the device's "IsRecording" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "JTNet.h"
#include "hl/call_gate.h"
#include "nvc_cancel.h"

struct NVC_Dev_s;

namespace wz_onvifs {

class device;

// One event search result as kept: its time and the recording state it reports. Results
// without a readable state are not kept.
struct record_event {
  time_t time = 0;
  bool recording = false;
};

#pragma pack(push, 1)
// A recording interval of a day search.
struct record_interval {
  uint32_t size;  // 12
  JTNetRecordTime start;
  JTNetRecordTime end;
  uint8_t reserved[28];
};
#pragma pack(pop)
static_assert(sizeof(record_interval) == 48, "record interval");
static_assert(sizeof(JTNetRecordDayInfo) == 12, "day record");

// The "IsRecording" value of an event's message: true, false, or none when the message has no
// such item or its value is anything else (case matters).
std::optional<bool> recording_value(std::string_view message);

// The search range of a month request (first day 00:00:00 to the end of the last day of the end
// month) and of a day request, in local time; false for dates that do not exist.
bool month_range(const JTNetRecordTime &from, const JTNetRecordTime &to, time_t &start, time_t &end);
bool day_range(const JTNetRecordTime &from, const JTNetRecordTime &to, time_t &start, time_t &end);

// The recording state an event's message reports, as kept: none for a message without one.
std::optional<record_event> kept_event(time_t time, const char *message);

// The result records of the two filters, from the events in order (local time).
std::vector<JTNetRecordDayInfo> recording_days(const std::vector<record_event> &events);
std::vector<record_interval> recording_intervals(const std::vector<record_event> &events);

class search_record : public std::enable_shared_from_this<search_record> {
 public:
  explicit search_record(std::weak_ptr<device> dev) : dev_(std::move(dev)) {}
  ~search_record();
  search_record(const search_record &) = delete;
  search_record &operator=(const search_record &) = delete;

  // Stores a copy of the request; false when its callback is missing or its dates do not exist.
  bool set_request(const JTNetQueryRecordFileByMonthParam &req);
  bool set_request(const JTNetQueryRecordFileByDayParam &req);

  // Runs the search on its own worker with the device's open handle.
  void start(std::shared_ptr<NVC_Dev_s> handle);

  // Ends the search where it stands, at once, from any thread (its own callbacks included), waiting
  // for nothing: its calls are cut, none follows, and no callback begins once this returns; one
  // already under way on another thread may still be finishing. Called before the search's
  // connection is cut, so that a poll failing on the cut is not reported as a failure.
  void halt();

  // halt(), then waits for a callback under way on another thread and joins the worker: once it
  // has returned no callback runs. Called from inside a callback (of this search or of anything
  // else of the layer) it waits for neither: the worker then ends on its own.
  int stop_search();

 private:
  void search_event_thread();
  int get_time(time_t &start, time_t &end) const;
  static void eventInfoCallback(void *list, int32_t count, void *user);
  static void eventInfoStatusCallback(int32_t status, void *user);
  void parse_all_events();
  void filter_push_by_month();
  void filter_push_by_day();
  // The requester's end call without records, as the device SDK ends a search that failed.
  void end_search();
  // Calls the requester through this search's gate and the device's.
  template <typename Fn>
  void deliver(Fn &&fn);
  // A search the device failed: the request's error callback learns it (before the end call),
  // so that a failure never reads as an empty calendar.
  void fail_search();

  std::weak_ptr<device> dev_;
  // The search's own run flag: cleared by its stop.
  std::atomic<bool> running_{false};
  // Its result poll goes on while this is set: cleared by the stop, and when the device sends more
  // events than the search keeps (`overflow_`).
  std::atomic<bool> polling_{false};
  bool overflow_ = false;
  size_t results_ = 0;  // results the device has sent, kept or not
  // Ends every call of this search (and only of this one) at its stop.
  const std::shared_ptr<nvc_cancel> cancel_ = std::make_shared<nvc_cancel>();
  std::vector<record_event> events_;
  std::thread worker_;
  std::shared_ptr<NVC_Dev_s> handle_;
  std::optional<JTNetQueryRecordFileByMonthParam> month_;
  std::optional<JTNetQueryRecordFileByDayParam> day_;
  // Every call into the requester passes it; the stop shuts it.
  hl::call_gate gate_;
};

}  // namespace wz_onvifs
