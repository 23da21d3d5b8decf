// Recording calendar searches through the facade against a slow simulated recorder: a stop of
// any kind, from another thread or from a search's own callback, returns, ends what it names and
// leaves every other search exactly as an undisturbed one ends; a late poll answer is awaited for
// the WaitTime the poll asked; a failed poll is reported as a failure; a search started as the
// connection stops never calls back after the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "layer_settings.h"
#include "onvif_calendar_util.h"
#include "onvif_device_test_util.h"
#include "search_record.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifRecordedEvent;
using onvif_dev_test::Connection;
using onvif_dev_test::count_ops;
using onvif_dev_test::local;
using onvif_dev_test::Recorder;
using onvif_dev_test::recording_message;
using namespace std::chrono_literals;

namespace {

constexpr char kPoll[] = "GetEventSearchResults";

// What one calendar search told its requester, in order; calls after its stop returned are late.
class SearchLog {
 public:
  struct Call {
    int day = 0;  // of the record (the start day of an interval); 0 for the end call and errors
    bool end = false;
    int error = 0;  // kind of an error callback
    bool late = false;
  };

  // Runs inside the first callback with a record: the requester acting from its own callback.
  std::function<void()> on_first_record;

  JTNetQueryRecordFileByMonthParam month(uint16_t year, uint8_t month) {
    JTNetQueryRecordFileByMonthParam q{};
    q.start.year = q.end.year = year;
    q.start.month = q.end.month = month;
    q.day_list_callback = &on_days;
    q.no_permission_callback = &on_error;
    q.user = this;
    return q;
  }
  JTNetQueryRecordFileByDayParam day(uint16_t year, uint8_t month, uint8_t day) {
    JTNetQueryRecordFileByDayParam q{};
    q.start = {year, month, day, 0, 0, 0, 0};
    q.end = {year, month, day, 23, 59, 59, 0};
    q.callback = reinterpret_cast<void *>(&on_intervals);
    q.no_permission_callback = &on_error;
    q.user = this;
    return q;
  }

  // The stop named this search returned: whatever follows is late.
  void stop_returned() {
    std::lock_guard<std::mutex> l(m_);
    stopped_ = true;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  std::vector<int> days() const {
    std::vector<int> out;
    for (const Call &c : calls())
      if (c.day) out.push_back(c.day);
    return out;
  }
  bool ended() const {
    for (const Call &c : calls())
      if (c.end) return true;
    return false;
  }
  int late() const {
    int n = 0;
    for (const Call &c : calls()) n += c.late;
    return n;
  }
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] {
      for (const Call &c : calls_)
        if (c.end) return true;
      return false;
    });
  }

 private:
  static void on_days(const void *records, uint64_t count, void *user) {
    Call c;
    if (records && count == 1) {
      JTNetRecordDayInfo d;
      memcpy(&d, records, sizeof d);
      c.day = d.day.day;
    }
    c.end = !records;
    static_cast<SearchLog *>(user)->add(c);
  }
  static void on_intervals(const void *record, int count, void *user) {
    Call c;
    if (record && count == 1) {
      wz_onvifs::record_interval r;
      memcpy(&r, record, sizeof r);
      c.day = r.start.day;
    }
    c.end = !record;
    static_cast<SearchLog *>(user)->add(c);
  }
  static void on_error(const JTNetRecordSearchError *e, void *user) {
    Call c;
    c.error = e ? e->kind : -1;
    static_cast<SearchLog *>(user)->add(c);
  }
  void add(Call c) {
    bool first = false;
    {
      // Woken under the lock: a test that saw the end may destroy the log at once.
      std::lock_guard<std::mutex> l(m_);
      c.late = stopped_;
      first = c.day && !had_record_;
      had_record_ = had_record_ || c.day;
      calls_.push_back(c);
      cv_.notify_all();
    }
    if (first && on_first_record) on_first_record();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool stopped_ = false;
  bool had_record_ = false;
};

// A stop run on a thread of its own, or from a callback: whether and when it returned.
class StopCall {
 public:
  explicit StopCall(std::function<void()> stop) : stop_(std::move(stop)) {}
  // Runs the stop here.
  void run() {
    const auto t0 = std::chrono::steady_clock::now();
    stop_();
    std::lock_guard<std::mutex> l(m_);
    took_ = std::chrono::steady_clock::now() - t0;
    done_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] { return done_; });
  }
  std::chrono::steady_clock::duration took() const {
    std::lock_guard<std::mutex> l(m_);
    return took_;
  }

 private:
  std::function<void()> stop_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::chrono::steady_clock::duration took_{};
};

// The recorder's calendar for March 2024: a recording on each of these days, each started and
// ended that day.
const std::vector<int> kDays = {3, 7, 12, 20};

std::vector<OnvifRecordedEvent> month_events(int month) {
  std::vector<OnvifRecordedEvent> ev;
  for (int d : kDays) {
    ev.push_back({local(2024, month, d, 10), recording_message("true")});
    ev.push_back({local(2024, month, d, 11), recording_message("false")});
  }
  return ev;
}

std::vector<OnvifRecordedEvent> march_events() { return month_events(3); }

// A recorder serving its clients side by side, whose event search gives the March calendar,
// `pages` events per reply.
std::unique_ptr<OnvifDevice> march_recorder(int channels, std::vector<int> pages) {
  OnvifDeviceConfig cfg;
  cfg.channels = channels;
  cfg.recorder = true;
  cfg.concurrent = true;
  auto d = std::make_unique<OnvifDevice>(cfg);
  if (!d->start()) return nullptr;
  devsim::OnvifRecordingState rs;
  rs.recorded_events = march_events();
  rs.event_pages = std::move(pages);
  d->set_recording(rs);
  return d;
}

// Such a recorder answering each result poll `delay_ms` late, two events per reply.
std::unique_ptr<OnvifDevice> slow_recorder(int channels, long long delay_ms) {
  auto d = march_recorder(channels, {2, 2, 2, 2});
  if (d) d->set_delay(kPoll, delay_ms);
  return d;
}

// The SearchToken the device answered to its `index`-th authorized FindEvents (from 0); empty
// until then.
std::string search_token(const OnvifDevice &d, int index) {
  int seen = 0;
  for (const auto &r : d.requests()) {
    if (r.op != "FindEvents" || !r.authorized || seen++ < index) continue;
    const size_t at = r.reply.find("SearchToken>");
    if (at == std::string::npos) return {};
    const size_t from = at + strlen("SearchToken>");
    const size_t to = r.reply.find('<', from);
    return to == std::string::npos ? std::string() : r.reply.substr(from, to - from);
  }
  return {};
}

// The result polls of one search that the device took (the refused first tries of each left out).
int polls_of(const OnvifDevice &d, const std::string &token) {
  int n = 0;
  for (const auto &r : d.requests())
    n += r.op == kPoll && r.authorized && r.body.find(">" + token + "<") != std::string::npos;
  return n;
}

class RecordSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    onvif_dev_test::fast_layer();
    wait_ms_ = wz_onvifs::layer_settings::instance().record_wait_ms;
    limit_ms_ = wz_onvifs::layer_settings::instance().record_limit_ms;
    ceiling_ms_ = wz_onvifs::layer_settings::instance().record_ceiling_ms;
  }
  void TearDown() override {
    wz_onvifs::layer_settings::instance().record_wait_ms = wait_ms_;
    EXPECT_TRUE(RURarizIetRecordSearchLimit(limit_ms_, ceiling_ms_));
  }

  // Starts a month search of March 2024 and waits for its FindEvents; its token, or empty.
  std::string start_march(Connection &c, Recorder &rec, OnvifDevice &d, SearchLog &log, int &id) {
    return start_month(c, rec, d, log, id, 3);
  }
  std::string start_month(Connection &c, Recorder &rec, OnvifDevice &d, SearchLog &log, int &id, uint8_t month) {
    const int before = count_ops(d, "FindEvents");
    JTNetQueryRecordFileByMonthParam q = log.month(2024, month);
    id = RURarizIearchRecordByMonth(c.handle(), &q);
    if (id <= 0) return {};
    std::string token;
    rec.wait([&](const Recorder &) { return !(token = search_token(d, before)).empty(); });
    return token;
  }

 private:
  int wait_ms_ = 0;
  int limit_ms_ = 0;
  int ceiling_ms_ = 0;
};

// --- stops -----------------------------------------------------------------------------------------

enum class Target { this_id, other_running_id, ended_id, unknown_id, connection, reconnect };

struct StopRow {
  Target target;
  bool from_callback;
  int channels;
};

std::string row_name(const ::testing::TestParamInfo<StopRow> &info) {
  static const char *const kTargets[] = {"ThisId", "OtherRunningId", "EndedId", "UnknownId", "ConnectionStop", "Reconnect"};
  const StopRow &r = info.param;
  return std::string(kTargets[static_cast<int>(r.target)]) + (r.from_callback ? "FromItsCallback" : "FromAnotherThread") +
         "On" + std::to_string(r.channels) + "Channels";
}

void PrintTo(const StopRow &row, std::ostream *os) {
  *os << row_name(::testing::TestParamInfo<StopRow>(row, 0));
}

class RecordSearchStops : public RecordSearch, public ::testing::WithParamInterface<StopRow> {};

// Every stop returns; the search it ends makes no callback and no request once it has returned,
// and reports no end; a search it does not name ends exactly as the undisturbed search ended. The
// result polls are slow and the keep-alive comes due several times during each search.
TEST_P(RecordSearchStops, EndWhatTheyNameAndLeaveTheRestAsAnUndisturbedSearchEnds) {
  const StopRow row = GetParam();
  const bool stops_s = row.target == Target::this_id || row.target == Target::connection || row.target == Target::reconnect;
  auto dev = slow_recorder(row.channels, 200);
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));

  // The undisturbed search. Its id, once it has ended, is the table's ended id.
  SearchLog undisturbed;
  int ended_id = 0;
  ASSERT_FALSE(start_march(c, rec, d, undisturbed, ended_id).empty());
  ASSERT_TRUE(undisturbed.wait_end(20s));
  ASSERT_EQ(undisturbed.days(), kDays);
  ASSERT_EQ(undisturbed.calls().size(), kDays.size() + 1);
  ASSERT_TRUE(undisturbed.calls().back().end);
  EXPECT_EQ(d.noted("GetEventSearchResults/WaitTime"), "50000");

  SearchLog s, t;
  std::atomic<int> s_id{0}, t_id{0};
  std::atomic<bool> t_was_running{false};
  const std::vector<int> codes = rec.codes();
  const int connected = static_cast<int>(std::count(codes.begin(), codes.end(), 101));
  StopCall stop([&] {
    switch (row.target) {
      case Target::this_id: EXPECT_EQ(RURarizItopSearchRecord(c.handle(), s_id), 1); break;
      case Target::other_running_id:
        t_was_running = !t.ended();
        EXPECT_EQ(RURarizItopSearchRecord(c.handle(), t_id), 1);
        t.stop_returned();
        break;
      case Target::ended_id: EXPECT_EQ(RURarizItopSearchRecord(c.handle(), ended_id), 1); break;
      case Target::unknown_id: EXPECT_EQ(RURarizItopSearchRecord(c.handle(), 9999), 1); break;
      case Target::connection: c.stop(); break;
      case Target::reconnect: JTOnvifReconnect(c.handle()); break;
    }
    if (stops_s) s.stop_returned();
  });
  if (row.from_callback) s.on_first_record = [&] { stop.run(); };

  int id = 0;
  const std::string token = start_march(c, rec, d, s, id);
  ASSERT_FALSE(token.empty());
  s_id = id;
  // S is half-way through its polls (three quarters when T is to start behind it).
  const int s_polls = row.target == Target::other_running_id ? 3 : 2;
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return polls_of(d, token) >= s_polls; }));
  if (row.target == Target::other_running_id) {
    // T lags three polls behind S: it still polls while S makes its callbacks.
    int tid = 0;
    const std::string t_token = start_march(c, rec, d, t, tid);
    ASSERT_FALSE(t_token.empty());
    t_id = tid;
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return polls_of(d, t_token) >= 1; }));
  }
  std::thread stopper;
  if (!row.from_callback) stopper = std::thread([&] { stop.run(); });
  const bool returned = stop.wait(15s);
  if (stopper.joinable()) returned ? stopper.join() : stopper.detach();
  if (!returned) {
    // Left behind, blocked: nothing below could end.
    ADD_FAILURE() << "the stop never returned";
    return;
  }
  EXPECT_LT(stop.took(), 3s);
  const int polls_at_stop = polls_of(d, token);

  if (stops_s) {
    // S ends where it stood: no callback and no request of it once the stop returned, and no
    // end reported. The undisturbed search took four slow polls; wait longer than that.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.late(), 0);
    EXPECT_FALSE(s.ended());
    const std::vector<int> got = s.days();
    ASSERT_LE(got.size(), kDays.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), kDays.begin())) << "what came is the undisturbed search's";
    if (row.from_callback) {
      EXPECT_EQ(got, std::vector<int>{kDays[0]}) << "only the callback under way";
    }
    EXPECT_LE(polls_of(d, token), polls_at_stop + 1) << "nothing of the stopped search reaches the device";
    if (row.target == Target::reconnect) {
      EXPECT_TRUE(rec.wait_count(101, connected + 1)) << "connected again";
    }
  } else {
    ASSERT_TRUE(s.wait_end(20s));
    const std::vector<SearchLog::Call> calls = s.calls();
    EXPECT_EQ(s.days(), undisturbed.days());
    ASSERT_EQ(calls.size(), undisturbed.calls().size()) << "no error, one end call";
    EXPECT_TRUE(calls.back().end);
  }
  if (row.target == Target::other_running_id) {
    EXPECT_TRUE(t_was_running) << "T was still searching when it was stopped";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(t.late(), 0);
    EXPECT_FALSE(t.ended());
  }
}

std::vector<StopRow> stop_rows() {
  std::vector<StopRow> rows;
  for (int channels : {1, 4})
    for (bool from_callback : {false, true})
      for (Target target : {Target::this_id, Target::other_running_id, Target::ended_id, Target::unknown_id,
                            Target::connection, Target::reconnect})
        rows.push_back({target, from_callback, channels});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, RecordSearchStops, ::testing::ValuesIn(stop_rows()), row_name);

// The device holds the polls of two searches of one connection. Stopping one search cuts its own
// poll at once, not the other's; the connection stop then cuts the other.
TEST_F(RecordSearch, StopCutsOnlyItsOwnHeldPoll) {
  auto dev = march_recorder(4, {2, 3});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  d.hold(kPoll);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog s, t;
  int s_id = 0, t_id = 0;
  ASSERT_FALSE(start_march(c, rec, d, s, s_id).empty());
  ASSERT_FALSE(start_march(c, rec, d, t, t_id).empty());
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RURarizItopSearchRecord(c.handle(), s_id), 1);
  s.stop_returned();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the held poll is cut, not waited out";
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held_closed() == 1; }));
  EXPECT_FALSE(rec.wait([&](const Recorder &) { return d.held_closed() > 1; }, 300ms)) << "T's poll goes on";
  EXPECT_EQ(d.held(), 1);
  c.stop();
  t.stop_returned();
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held_closed() == 2; }));
  EXPECT_TRUE(s.calls().empty());
  EXPECT_TRUE(t.calls().empty());
}

// Two searches' callbacks, under way at once, each stop the other's search (or one the other's
// search and the other the connection): both stops return, and no callback of a stopped search
// follows the stop that named it.
TEST_F(RecordSearch, CallbacksStoppingEachOthersSearchesBothReturn) {
  for (const bool second_stops_connection : {false, true}) {
    SCOPED_TRACE(second_stops_connection ? "the second stops the connection" : "each stops the other's id");
    auto dev = slow_recorder(4, 100);
    ASSERT_TRUE(dev);
    OnvifDevice &d = *dev;
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    SearchLog s, t;
    std::atomic<int> s_id{0}, t_id{0};
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // The callbacks name the searches through a copy of the handle: the connection stop clears
    // the test's own handle variable while the other callback may be reading it.
    void *handle = *c.handle();
    // Each callback waits (bounded) until the other is under way too, then stops.
    auto meet = [&] {
      std::unique_lock<std::mutex> l(m);
      ++inside;
      cv.notify_all();
      return cv.wait_for(l, 10s, [&] { return inside == 2; });
    };
    StopCall s_stops([&] {
      EXPECT_TRUE(meet()) << "the two callbacks were not under way at once";
      // The connection stop may have come first: its handle then names no search any more.
      const int stopped = RURarizItopSearchRecord(&handle, t_id);
      if (!second_stops_connection) {
        EXPECT_EQ(stopped, 1);
      }
      t.stop_returned();
    });
    StopCall t_stops([&] {
      EXPECT_TRUE(meet()) << "the two callbacks were not under way at once";
      if (second_stops_connection)
        c.stop();
      else
        EXPECT_EQ(RURarizItopSearchRecord(&handle, s_id), 1);
      s.stop_returned();
    });
    s.on_first_record = [&] { s_stops.run(); };
    t.on_first_record = [&] { t_stops.run(); };
    int id = 0;
    ASSERT_FALSE(start_march(c, rec, d, s, id).empty());
    s_id = id;
    ASSERT_FALSE(start_march(c, rec, d, t, id).empty());
    t_id = id;
    const bool both = s_stops.wait(20s) && t_stops.wait(20s);
    if (!both) {
      ADD_FAILURE() << "a stop never returned";
      return;  // left blocked: nothing below could end
    }
    EXPECT_LT(s_stops.took(), 3s);
    EXPECT_LT(t_stops.took(), 3s);
    // Late callbacks of a search left running would follow within a few slow polls.
    std::this_thread::sleep_for(1s);
    // A search may have made its last callbacks before the other's stop came: then it is whole.
    for (const SearchLog *log : {&s, &t}) {
      EXPECT_EQ(log->late(), 0);
      if (log->ended()) {
        EXPECT_EQ(log->days(), kDays);
      }
    }
    if (!second_stops_connection) c.stop();
  }
}

// --- late and failed polls ---------------------------------------------------------------------------

// The device holds its answer well past the handle's receive time-out (2 s here) but within the
// WaitTime the poll asked for: the poll waits for it and the calendar is whole.
TEST_F(RecordSearch, PollAnsweredAfterTheHandlesTimeOutGivesTheWholeCalendar) {
  wz_onvifs::layer_settings::instance().record_wait_ms = 6000;
  const int handle_timeout_ms = wz_onvifs::layer_settings::instance().open_timeout_s * 1000;
  const long long late_ms = handle_timeout_ms * 2;
  ASSERT_LT(late_ms, 6000);
  auto dev = march_recorder(4, {static_cast<int>(march_events().size())});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  d.set_delay(kPoll, late_ms);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog log;
  int id = 0;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(start_march(c, rec, d, log, id).empty());
  ASSERT_TRUE(log.wait_end(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(late_ms)) << "the answer came late";
  EXPECT_EQ(log.days(), kDays);
  EXPECT_EQ(log.calls().size(), kDays.size() + 1) << "no error";
  EXPECT_EQ(d.noted("GetEventSearchResults/WaitTime"), "6000");
  EXPECT_EQ(count_ops(d, kPoll), 1);
  RURarizItopSearchRecord(c.handle(), id);
}

struct FailedPollRow {
  const char *name;
  bool silent;  // the device never answers the poll (else: answers with a fault)
  bool by_day;
};

void PrintTo(const FailedPollRow &row, std::ostream *os) { *os << row.name; }

class RecordSearchFailedPoll : public RecordSearch, public ::testing::WithParamInterface<FailedPollRow> {};

// The first poll gives part of the calendar, the second fails: the requester learns of the
// failure (the error callback, then the end call) and gets no part of a calendar as if whole. A
// device that never answers fails the poll once the WaitTime and the handle's time-out are over.
TEST_P(RecordSearchFailedPoll, IsReportedAsAFailureNotAsTheEnd) {
  const FailedPollRow row = GetParam();
  auto &settings = wz_onvifs::layer_settings::instance();
  settings.record_wait_ms = 1000;
  auto dev = march_recorder(4, {2, 2, 2, 2});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  if (row.silent)
    d.hold(kPoll, 1);
  else
    d.set_fault(kPoll, 1);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog log;
  const auto t0 = std::chrono::steady_clock::now();
  int id = 0;
  if (row.by_day) {
    JTNetQueryRecordFileByDayParam q = log.day(2024, 3, kDays[0]);
    id = RURarizIearchRecordByDay(c.handle(), &q);
  } else {
    JTNetQueryRecordFileByMonthParam q = log.month(2024, 3);
    id = RURarizIearchRecordByMonth(c.handle(), &q);
  }
  ASSERT_GT(id, 0);
  ASSERT_TRUE(log.wait_end(20s));
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::vector<SearchLog::Call> calls = log.calls();
  ASSERT_EQ(calls.size(), 2u) << "the error, then the end; no record";
  EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
  EXPECT_TRUE(calls[1].end);
  EXPECT_EQ(count_ops(d, kPoll), 2);
  if (row.silent) {
    const auto wait = std::chrono::milliseconds(settings.record_wait_ms.load());
    EXPECT_GE(took, wait) << "the poll waited at least its WaitTime";
    EXPECT_LT(took, wait + std::chrono::seconds(settings.open_timeout_s.load()) + 3s) << "and not much more";
  }
  RURarizItopSearchRecord(c.handle(), id);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordSearchFailedPoll,
                         ::testing::Values(FailedPollRow{"MonthFault", false, false}, FailedPollRow{"MonthSilent", true, false},
                                           FailedPollRow{"DayFault", false, true}),
                         [](const ::testing::TestParamInfo<FailedPollRow> &info) { return std::string(info.param.name); });

// --- hostile and busy recorders ------------------------------------------------------------------------

// AddressSanitizer keeps freed memory in quarantine and maps its own: the resident size is then
// not the search's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeasured = false;
#else
constexpr bool kResidentSizeMeasured = true;
#endif

// Resident size of this process, now and at its peak since the last reset_peak (KiB).
long status_kib(const char *key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key)));
  return -1;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// Waits for the search's end while watching the resident size: a search whose memory runs away
// is given up at `give_up_kib`, before it takes the machine's.
bool wait_end_bounded(SearchLog &log, std::chrono::milliseconds limit, long give_up_kib) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log.wait_end(20ms)) return true;
    if (kResidentSizeMeasured && status_kib("VmRSS:") > give_up_kib) return false;
  }
  return false;
}

// A recorder whose event search makes up its results as `flood` says.
std::unique_ptr<OnvifDevice> flooding_recorder(const devsim::OnvifEventFlood &flood) {
  auto d = march_recorder(4, {2});
  if (!d) return nullptr;
  devsim::OnvifRecordingState rs = d->recording();
  rs.flood = flood;
  d->set_recording(rs);
  return d;
}

int event_polls(const OnvifDevice &d) { return count_ops(d, kPoll); }

struct HostileRow {
  const char *name;
  devsim::OnvifEventFlood flood;
  int limit_ms;        // the search's limit without results, and its ceiling
  bool ends_by_limit;  // the limit ends it (else a refused answer, at once)
  int max_polls;       // most polls the device may see; -1: not counted
};

void PrintTo(const HostileRow &row, std::ostream *os) { *os << row.name; }

class RecordSearchHostile : public RecordSearch, public ::testing::WithParamInterface<HostileRow> {};

// A recorder that answers every result poll at once with Searching, for ever, with huge results,
// with many large ones or with none, or that trickles its answer: the search keeps its memory
// (peak resident size under 160 MB), polls at a pace and ends by its limit (the one without
// results, or the ceiling of one that keeps bringing them) or at the refused answer, reporting a
// failure (the error, then the end call) and no day; it asks nothing more after that.
TEST_P(RecordSearchHostile, EndsAsAFailureWithinItsMemoryAndTime) {
  const HostileRow row = GetParam();
  ASSERT_TRUE(RURarizIetRecordSearchLimit(row.limit_ms, row.limit_ms));
  auto dev = flooding_recorder(row.flood);
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog log;
  ASSERT_TRUE(reset_peak());
  const long before_kib = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  int id = 0;
  ASSERT_FALSE(start_march(c, rec, d, log, id).empty());
  const bool ended = wait_end_bounded(log, std::chrono::milliseconds(row.limit_ms) + 20s, 400 * 1024);
  const auto took = std::chrono::steady_clock::now() - t0;
  const int polls = event_polls(d);
  const long peak_kib = status_kib("VmHWM:");
  RURarizItopSearchRecord(c.handle(), id);
  printf("%s: %s after %lld ms and %d polls; resident %ld KiB before, peak %ld KiB\n", row.name,
         ended ? "ended" : "still running", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
         polls, before_kib, peak_kib);
  ASSERT_TRUE(ended) << "the search never ended";
  // 160 MB in all from the 35 MB a test of its own starts with; measured as growth, so that the
  // tests run before it in one process do not count.
  if (kResidentSizeMeasured) {
    EXPECT_LT(peak_kib - before_kib, 125 * 1024) << "peak resident size grew from " << before_kib << " KiB";
  }
  const std::vector<SearchLog::Call> calls = log.calls();
  ASSERT_EQ(calls.size(), 2u) << "the error, then the end; no day";
  EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
  EXPECT_TRUE(calls[1].end);
  if (row.ends_by_limit) {
    EXPECT_GE(took, std::chrono::milliseconds(row.limit_ms));
    EXPECT_LT(took, std::chrono::milliseconds(row.limit_ms) + 5s);
  } else {
    EXPECT_LT(took, std::chrono::milliseconds(row.limit_ms)) << "the refused answer ends it, not the limit";
  }
  if (row.max_polls >= 0) {
    EXPECT_LE(polls, row.max_polls) << "polls at a pace";
  }
  // A poll the limit cut may reach the device's log after the end; none follows it.
  EXPECT_FALSE(rec.wait([&](const Recorder &) { return event_polls(d) > polls + 1; }, 500ms)) << "no poll after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordSearchHostile,
    ::testing::Values(
        // One 7 MB result per answer: refused as it arrives.
        HostileRow{"OneHugeResultPerAnswer", {true, 1, -1, 7u << 20, 0}, 5000, false, 1},
        // One small result more than the poll's MaxResults (1000): refused as it arrives.
        HostileRow{"OneResultPastMaxResults", {true, 1001, -1, 0, 0}, 5000, false, 1},
        // A thousand results of 3.4 KB each per answer (3.7 MB, a size still read): only the
        // recording states are kept, until the ceiling.
        HostileRow{"ThousandLargeResultsPerAnswer", {true, 1000, -1, 3400, 0}, 2000, true, -1},
        // Nothing, at once: asked again after a growing pause, not a hundred times a second.
        HostileRow{"NothingAtOnce", {true, 0, -1, 0, 0}, 3000, true, 10},
        // One result, a byte every 100 ms: the answer is cut at the limit, not read for minutes.
        HostileRow{"TrickledAnswer", {true, 1, -1, 0, 100}, 2000, true, 1}),
    [](const ::testing::TestParamInfo<HostileRow> &info) { return std::string(info.param.name); });

// The search asks for at most 114,514 events (MaxMatches): it keeps every one of them, and a
// recorder that sends more fails the search before its time limit instead of growing it.
TEST_F(RecordSearch, KeepsEveryEventItAskedForAndFailsPastThem) {
  constexpr long long kAsked = 114514;
  ASSERT_TRUE(RURarizIetRecordSearchLimit(120000, 120000));
  for (const bool beyond : {false, true}) {
    SCOPED_TRACE(beyond ? "one more than asked" : "as many as asked");
    devsim::OnvifEventFlood flood;
    flood.on = true;
    flood.per_poll = 1000;
    flood.total = beyond ? kAsked + 1 : kAsked;
    auto dev = flooding_recorder(flood);
    ASSERT_TRUE(dev);
    OnvifDevice &d = *dev;
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    SearchLog log;
    int id = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(start_march(c, rec, d, log, id).empty());
    ASSERT_TRUE(wait_end_bounded(log, 100s, 400 * 1024));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100s);
    EXPECT_EQ(d.noted("FindEvents/MaxMatches"), std::to_string(kAsked));
    const std::vector<SearchLog::Call> calls = log.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().end);
    if (beyond) {
      ASSERT_EQ(calls.size(), 2u) << "the error, then the end; no day";
      EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
    } else {
      EXPECT_EQ(static_cast<long long>(log.days().size()), kAsked) << "a day record per \"true\" event";
      EXPECT_EQ(calls.size(), static_cast<size_t>(kAsked) + 1) << "no error";
    }
    RURarizItopSearchRecord(c.handle(), id);
  }
}

// A search whose FindEvents answer carries no SearchToken has no search to poll: it fails (the
// error, then the end call) and polls nothing, not the search an earlier search left on the
// handle. Here a May search is stopped while its poll is held; June's answer has no token.
TEST_F(RecordSearch, SearchWithoutItsOwnTokenFailsAndPollsNoOtherSearch) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "no SearchToken element" : "an empty SearchToken");
    OnvifDeviceConfig cfg;
    cfg.channels = 4;
    cfg.concurrent = true;
    OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    devsim::OnvifRecordingState rs;
    rs.recorded_events = month_events(5);
    rs.event_pages = {8};
    d.set_recording(rs);
    d.hold(kPoll);
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));

    SearchLog may, june;
    int may_id = 0, june_id = 0;
    const std::string may_token = start_month(c, rec, d, may, may_id, 5);
    ASSERT_FALSE(may_token.empty());
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held() == 1; }));
    EXPECT_EQ(RURarizItopSearchRecord(c.handle(), may_id), 1);
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held_closed() == 1; }));
    EXPECT_EQ(polls_of(d, may_token), 1);

    rs = d.recording();
    rs.tokenless_from = rs.finds;
    rs.tokenless_bare = bare;
    d.set_recording(rs);
    d.hold(kPoll, 1000);  // answered again from now on
    const int finds = count_ops(d, "FindEvents");
    JTNetQueryRecordFileByMonthParam q = june.month(2024, 6);
    june_id = RURarizIearchRecordByMonth(c.handle(), &q);
    ASSERT_GT(june_id, 0);
    ASSERT_TRUE(june.wait_end(10s));
    EXPECT_EQ(count_ops(d, "FindEvents"), finds + 1);
    EXPECT_TRUE(search_token(d, finds).empty()) << "the device gave June no token";
    const std::vector<SearchLog::Call> calls = june.calls();
    EXPECT_TRUE(june.days().empty()) << "May's days reported as June's";
    ASSERT_EQ(calls.size(), 2u) << "the error, then the end";
    EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
    EXPECT_TRUE(calls[1].end);
    EXPECT_EQ(polls_of(d, may_token), 1) << "June polled May's search";
    EXPECT_EQ(count_ops(d, kPoll), 1) << "nothing polled for June";
    EXPECT_TRUE(may.calls().empty());
    RURarizItopSearchRecord(c.handle(), june_id);
  }
}

struct StateRow {
  const char *name;
  std::vector<devsim::OnvifSearchState> states;
  std::vector<int> pages;
  int limit_ms;
  bool whole;          // the whole calendar, no error (else a failure: the error, then the end)
  bool ends_by_limit;  // the failure comes at the time limit
  int polls;           // the polls the device sees; -1: at most 10
};

void PrintTo(const StateRow &row, std::ostream *os) { *os << row.name; }

class RecordSearchStates : public RecordSearch, public ::testing::WithParamInterface<StateRow> {};

// A recorder that queues the search first is polled on through Queued until the search
// completes; one that stays Queued fails the search at its time limit, polled at a pace; a state
// that is none (Unknown) fails the search at once, as the answer says nothing of its end.
TEST_P(RecordSearchStates, QueuedIsPolledOnAndUnknownFails) {
  const StateRow row = GetParam();
  ASSERT_TRUE(RURarizIetRecordSearchLimit(row.limit_ms, 3600000));
  auto dev = march_recorder(4, row.pages);
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  devsim::OnvifRecordingState rs = d.recording();
  rs.event_states = row.states;
  d.set_recording(rs);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog log;
  int id = 0;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(start_march(c, rec, d, log, id).empty());
  ASSERT_TRUE(log.wait_end(std::chrono::milliseconds(row.limit_ms) + 20s));
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::vector<SearchLog::Call> calls = log.calls();
  if (row.whole) {
    EXPECT_EQ(log.days(), kDays);
    EXPECT_EQ(calls.size(), kDays.size() + 1) << "no error, one end call";
  } else {
    ASSERT_EQ(calls.size(), 2u) << "the error, then the end; no day";
    EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
  }
  EXPECT_TRUE(calls.back().end);
  if (row.ends_by_limit) {
    EXPECT_GE(took, std::chrono::milliseconds(row.limit_ms));
    EXPECT_LT(took, std::chrono::milliseconds(row.limit_ms) + 5s);
  }
  if (row.polls >= 0) {
    EXPECT_EQ(event_polls(d), row.polls);
  } else {
    EXPECT_LE(event_polls(d), 10) << "polls at a pace";
  }
  RURarizItopSearchRecord(c.handle(), id);
}

using State = devsim::OnvifSearchState;

INSTANTIATE_TEST_SUITE_P(
    Table, RecordSearchStates,
    ::testing::Values(
        StateRow{"QueuedThenSearchingThenCompleted",
                 {State::Queued, State::Queued, State::Searching, State::Searching, State::Completed},
                 {2, 2, 4},
                 180000,
                 true,
                 false,
                 5},
        StateRow{"QueuedUntilTheLimit", {State::Queued}, {8}, 2000, false, true, -1},
        StateRow{"Unknown", {State::Unknown}, {8}, 180000, false, false, 1},
        StateRow{"SearchingThenUnknown", {State::Searching, State::Unknown}, {2, 6}, 180000, false, false, 2}),
    [](const ::testing::TestParamInfo<StateRow> &info) { return std::string(info.param.name); });

// A recorder that keeps the search Queued is asked again after ever longer pauses; a stop of the
// search or of its connection ends the pause at once, not when it is over.
TEST_F(RecordSearch, StopEndsThePauseBetweenPolls) {
  for (const bool connection : {false, true}) {
    SCOPED_TRACE(connection ? "connection stop" : "search stop");
    auto dev = march_recorder(4, {8});
    ASSERT_TRUE(dev);
    OnvifDevice &d = *dev;
    devsim::OnvifRecordingState rs = d.recording();
    rs.event_states = {devsim::OnvifSearchState::Queued};
    d.set_recording(rs);
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    SearchLog log;
    int id = 0;
    ASSERT_FALSE(start_march(c, rec, d, log, id).empty());
    // The fifth answer is followed by a pause of 1.6 s.
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return event_polls(d) >= 5; }));
    const auto t0 = std::chrono::steady_clock::now();
    if (connection)
      c.stop();
    else
      EXPECT_EQ(RURarizItopSearchRecord(c.handle(), id), 1);
    log.stop_returned();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms) << "the stop waited out the pause";
    EXPECT_EQ(event_polls(d), 5);
    EXPECT_TRUE(log.calls().empty());
  }
}

// --- steady recorders -------------------------------------------------------------------------

// The day of each "true" event, in order: the day records a month search gives for them.
std::vector<int> true_days(const std::vector<OnvifRecordedEvent> &events) {
  std::vector<int> days;
  for (const OnvifRecordedEvent &e : events) {
    if (e.message.find("Value=\"true\"") == std::string::npos) continue;
    struct tm t {};
    localtime_r(&e.time, &t);
    days.push_back(t.tm_mday);
  }
  return days;
}

// What a flooding recorder's results give: one "true" event a minute from `start`.
std::vector<OnvifRecordedEvent> flood_events(time_t start, long long n) {
  std::vector<OnvifRecordedEvent> ev;
  for (long long i = 0; i < n; ++i) ev.push_back({start + static_cast<time_t>(60 * i), "Value=\"true\""});
  return ev;
}

// `n` events of March 2024 six hours apart, recording on and off in turn.
std::vector<OnvifRecordedEvent> march_turns(int n) {
  std::vector<OnvifRecordedEvent> ev;
  for (int i = 0; i < n; ++i)
    ev.push_back({local(2024, 3, 1) + static_cast<time_t>(i) * 6 * 3600, recording_message(i % 2 == 0 ? "true" : "false")});
  return ev;
}

// Of the polls in the order they came, how many came `gap` or more after the answer before them.
int late_polls(const OnvifDevice &d, std::chrono::milliseconds gap) {
  int late = 0;
  std::chrono::steady_clock::time_point answered{};
  for (const auto &r : d.requests()) {
    if (r.op != kPoll) continue;
    if (answered != std::chrono::steady_clock::time_point{} && r.arrived - answered >= gap) ++late;
    answered = r.authorized ? r.answered : std::chrono::steady_clock::time_point{};
  }
  return late;
}

// A sanitized client takes several times as long over each exchange: every time of the steady
// recorders' table is stretched as much there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStretch = 4;
#else
constexpr int kStretch = 1;
#endif

struct SteadyRow {
  const char *name;
  std::function<void(OnvifDevice &, devsim::OnvifRecordingState &)> shape;  // the recorder
  long long delay_ms;          // each poll's answer this late
  int limit_ms, ceiling_ms;    // the search's limit without results, and its ceiling
  std::vector<int> days;       // the calendar, when the search must give it whole
  bool fails;                  // else: a failure (the error, then the end), no day
  int ends_after_ms;           // a failure comes no sooner (and within 5 s more); 0: at once
  int outlives_ms;             // a whole calendar comes later than this (the limit it outlived)
};

void PrintTo(const SteadyRow &row, std::ostream *os) { *os << row.name; }

class RecordSearchSteady : public RecordSearch, public ::testing::WithParamInterface<SteadyRow> {};

// Recorders as they answer: with one result at a time, with a hundred at a slow but steady pace
// for far longer than the search's limit, with nothing for ever, with nothing but one result just
// inside the limit for ever, with SearchTokens of the schema's full length. Each gives the calendar
// it must: results keep the polls coming at once, the limit ends only a search that brings nothing
// for its length, the ceiling ends one that never completes, and a token the schema allows works.
// The times are those of the recorders scaled down a hundred times (a 400 ms pace, a 180 s limit),
// and stretched again for a sanitized client (kStretch).
TEST_P(RecordSearchSteady, GivesTheCalendarItMust) {
  const SteadyRow row = GetParam();
  auto stretched = [](long long ms) { return std::chrono::milliseconds(ms * kStretch); };
  ASSERT_TRUE(RURarizIetRecordSearchLimit(row.limit_ms * kStretch, row.ceiling_ms * kStretch));
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  cfg.recorder = true;
  cfg.concurrent = true;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  devsim::OnvifRecordingState rs;
  row.shape(d, rs);
  d.set_recording(rs);
  if (row.delay_ms > 0) d.set_delay(kPoll, row.delay_ms * kStretch);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  SearchLog log;
  JTNetQueryRecordFileByMonthParam q = log.month(2024, 3);
  const auto t0 = std::chrono::steady_clock::now();
  const int id = RURarizIearchRecordByMonth(c.handle(), &q);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(log.wait_end(120s));
  const auto took = std::chrono::steady_clock::now() - t0;
  const int polls = event_polls(d);
  printf("%s: ended after %lld ms and %d polls, %zu day records\n", row.name,
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), polls,
         log.days().size());
  const std::vector<SearchLog::Call> calls = log.calls();
  EXPECT_TRUE(calls.back().end);
  if (row.fails) {
    ASSERT_EQ(calls.size(), 2u) << "the error, then the end; no day";
    EXPECT_EQ(calls[0].error, JTONVIF_RECORD_SEARCH_FAILED);
    EXPECT_GE(took, stretched(row.ends_after_ms));
    EXPECT_LT(took, stretched(row.ends_after_ms + 5000));
  } else {
    EXPECT_EQ(log.days(), row.days);
    EXPECT_EQ(calls.size(), row.days.size() + 1) << "no error, one end call";
    EXPECT_GT(took, stretched(row.outlives_ms));
    // Every answer brought results: the polls followed them at once, not after the pause that
    // grows to 2 s after answers with nothing. Room for a loaded or sanitized machine: half a
    // second, and one poll in ten (at least one) that late.
    EXPECT_LE(late_polls(d, 500ms), polls / 10 + 1) << "of " << polls;
  }
  RURarizItopSearchRecord(c.handle(), id);
}

// The steady recorder: 50,001 events, a hundred an answer 4 ms after each poll, under a limit of
// 1.8 s. A sanitized client takes far longer over each answer of a hundred results than that
// pace: the recorder then sends 5,001 at a slower pace, still far longer than the limit in all.
struct SteadyRecorder {
  long long events;
  long long delay_ms;
  int limit_ms;
};
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr SteadyRecorder kSteady{5001, 50, 1800};
#else
constexpr SteadyRecorder kSteady{50001, 4, 1800};
#endif

auto one_result_an_answer = [](OnvifDevice &, devsim::OnvifRecordingState &rs) {
  rs.recorded_events = march_turns(101);
  rs.event_pages.assign(101, 1);
};
auto flood_of = [](long long per_poll, long long total) {
  return [per_poll, total](OnvifDevice &, devsim::OnvifRecordingState &rs) {
    rs.event_start = local(2024, 3, 1);
    rs.flood.on = true;
    rs.flood.per_poll = static_cast<int>(per_poll);
    rs.flood.total = total;
  };
};
auto march_with_token = [](size_t chars, const char *fill) {
  return [chars, fill](OnvifDevice &, devsim::OnvifRecordingState &rs) {
    rs.recorded_events = march_events();
    rs.event_pages = {3, 5};
    rs.token_chars = chars;
    rs.token_fill = fill;
  };
};

INSTANTIATE_TEST_SUITE_P(
    Table, RecordSearchSteady,
    ::testing::Values(
        // A month of 101 events, one result an answer 20 ms after each poll.
        SteadyRow{"OneResultAnAnswer", one_result_an_answer, 20, 5000, 3600000, true_days(march_turns(101)), false, 0, 0},
        // The steady recorder (kSteady): it takes far longer than its limit, and brings results
        // all the time.
        SteadyRow{"HundredAnAnswerSteadilyFarPastTheLimit", flood_of(100, kSteady.events), kSteady.delay_ms,
                  kSteady.limit_ms, 3600000, true_days(flood_events(local(2024, 3, 1), kSteady.events)), false, 0,
                  kSteady.limit_ms},
        // Searching with nothing, answered at once, for ever: the limit ends it.
        SteadyRow{"SearchingWithNothingForEver", flood_of(0, -1), 0, 1500, 3600000, {}, true, 1500, 0},
        // One result an answer 300 ms after each poll, for ever: it never goes its limit without
        // results, and its ceiling ends it.
        SteadyRow{"OneResultJustInsideTheLimitForEver", flood_of(1, -1), 300, 1000, 3000, {}, true, 3000, 0},
        // SearchTokens of 64 characters, the schema's longest: one byte each, and four.
        SteadyRow{"TokenOf64Characters", march_with_token(64, "x"), 0, 5000, 3600000, kDays, false, 0, 0},
        SteadyRow{"TokenOf64FourByteCharacters", march_with_token(64, "\xF0\x9F\x93\xBC"), 0, 5000, 3600000, kDays, false, 0,
                  0},
        // One past what any token of the schema takes: refused, not cut to another search's.
        SteadyRow{"TokenPastTheLongestOfTheSchema", march_with_token(257, "x"), 0, 5000, 3600000, {}, true, 0, 0}),
    [](const ::testing::TestParamInfo<SteadyRow> &info) { return std::string(info.param.name); });

// --- a search racing the connection stop -----------------------------------------------------------

// A search started from another thread just before (or just after) the connection stop is either
// refused or silenced: over hundreds of rounds, no callback ever follows the stop's return, and
// none reports the stop's cut as the search's end.
TEST_F(RecordSearch, SearchStartedAsTheConnectionStopsNeverCallsBackAfterTheStop) {
  constexpr int kRounds = 300;
  // A login per round: the cheapest recorder (one channel, no authentication round trips).
  auto dev = march_recorder(1, {2, 2, 2, 2});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  d.set_auth(devsim::OnvifAuth::None);
  d.set_delay(kPoll, 20);
  std::vector<std::unique_ptr<SearchLog>> logs;
  int refused = 0, registered = 0, whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    logs.push_back(std::make_unique<SearchLog>());
    SearchLog &log = *logs.back();
    JTNetQueryRecordFileByMonthParam q = log.month(2024, 3);
    void *handle = *c.handle();
    // The search goes from 0.2 ms after to 1.8 ms before the stop, in steps of 0.1 ms.
    const auto lead = std::chrono::microseconds(-200 + (round % 21) * 100);
    const auto go = std::chrono::steady_clock::now() + 2ms;
    std::atomic<int> id{-1};
    std::thread searcher([&] {
      const auto at = lead.count() >= 0 ? go : go - lead;
      while (std::chrono::steady_clock::now() < at) {
      }
      id = RURarizIearchRecordByMonth(&handle, &q);
    });
    const auto at = lead.count() >= 0 ? go + lead : go;
    while (std::chrono::steady_clock::now() < at) {
    }
    c.stop();
    log.stop_returned();
    searcher.join();
    (id > 0 ? registered : refused) += 1;
  }
  // Late callbacks of a search left running would follow within a few polls.
  std::this_thread::sleep_for(500ms);
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const SearchLog &log = *logs[i];
    EXPECT_EQ(log.late(), 0);
    if (log.calls().empty()) continue;
    // Only a search the stop came too late for may call back: whole, and before the stop.
    ++whole;
    EXPECT_EQ(log.days(), kDays);
    EXPECT_TRUE(log.calls().back().end);
  }
  printf("%d rounds: %d searches refused, %d registered and silenced, %d whole before the stop\n", kRounds, refused,
         registered - whole, whole);
}

}  // namespace
