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

struct NVC_Dev_s;

namespace wz_onvifs {

class device;

// One event search result as kept: its time and the event's message XML.
struct record_event {
  time_t time = 0;
  std::string message;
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

  // No callback is made once this returns; the worker may still be running. Called before the
  // search's connection is cut, so that a poll failing on the cut is not reported as the end.
  void silence();

  // Ends the search: no callback is made once this returns. The worker is joined.
  int stop_search();

 private:
  void search_event_thread();
  int get_time(time_t &start, time_t &end) const;
  static void eventInfoCallback(void *list, int32_t count, void *user);
  static void eventInfoStatusCallback(int32_t status, void *user);
  void parse_all_events();
  void filter_push_by_month();
  void filter_push_by_day();
  // The requester's end call without records, as the device SDK ends a search that failed: a
  // search whose device calls fail still tells the requester it is over.
  void end_search();
  // Calls the requester under the gate, unless the search was stopped.
  template <typename Fn>
  void deliver(Fn &&fn);

  std::weak_ptr<device> dev_;
  std::atomic<bool> running_{false};
  std::vector<record_event> events_;
  std::vector<record_event> month_events_, day_events_;
  std::thread worker_;
  std::shared_ptr<NVC_Dev_s> handle_;
  std::optional<JTNetQueryRecordFileByMonthParam> month_;
  std::optional<JTNetQueryRecordFileByDayParam> day_;
  // Held around every call into the requester and by stop_search while it ends the search.
  std::recursive_mutex gate_;
  bool stopped_ = false;
};

}  // namespace wz_onvifs
