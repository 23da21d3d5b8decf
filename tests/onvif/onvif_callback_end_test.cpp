// Every callback of the ONVIF facade against every call that ends what it belongs to, made from
// inside the callback, from inside it and from another thread at the same moment, or (a halt) by
// the thread the callback hands its data to and waits for: each call returns within its bound,
// and no callback of what it ended begins once it has returned. A connection stopped or halted
// this way also starts nothing new; one reconnected logs in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media_util.h"
#include "onvif_calendar_util.h"
#include "onvif_device_test_util.h"
#include "scripted_server.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using namespace std::chrono_literals;

namespace onvif_callback_end {
namespace {

using clock_type = std::chrono::steady_clock;

enum class Cb { Status, ChannelState, PulledAlarm, PushedAlarm, SearchDay, SearchEnd, LiveFrame, LiveStatus };
enum class End { Halt, Stop, Reconnect, StopSearch, StopLive };
// Who makes the ending call: the callback; the callback and, at the same moment, another thread;
// or the thread the callback hands its data to and waits for, which ends before it takes it.
enum class From { Callback, CallbackAndThread, HandOver };

const char *name_of(Cb c) {
  static const char *const k[] = {"Status", "ChannelState", "PulledAlarm", "PushedAlarm",
                                  "SearchDay", "SearchEnd", "LiveFrame", "LiveStatus"};
  return k[static_cast<int>(c)];
}
const char *name_of(End e) {
  static const char *const k[] = {"Halt", "Stop", "Reconnect", "StopSearch", "StopLive"};
  return k[static_cast<int>(e)];
}
const char *name_of(From f) {
  static const char *const k[] = {"FromTheCallback", "FromTheCallbackAndAnotherThread", "ByTheThreadItHandsOverTo"};
  return k[static_cast<int>(f)];
}

bool is_search(Cb c) { return c == Cb::SearchDay || c == Cb::SearchEnd; }
bool is_live(Cb c) { return c == Cb::LiveFrame || c == Cb::LiveStatus; }

// The callbacks an ending reaches: a reconnect logs in again, its searches and streams stay ended.
bool reaches(End e, Cb c) {
  switch (e) {
    case End::Halt:
    case End::Stop: return true;
    case End::Reconnect: return is_search(c) || is_live(c);
    case End::StopSearch: return is_search(c);
    case End::StopLive: return is_live(c);
  }
  return false;
}

struct Row {
  Cb cb;
  End end;
  From from;
};

std::string row_name(const ::testing::TestParamInfo<Row> &info) {
  return std::string(name_of(info.param.end)) + "From" + name_of(info.param.cb) + "Callback" + name_of(info.param.from);
}
void PrintTo(const Row &row, std::ostream *os) { *os << row_name(::testing::TestParamInfo<Row>(row, 0)); }

// How long a callback that passed its gate just before an ending that waits for none may take to
// reach the caller's code on a loaded machine.
constexpr auto kUnderWay = 300ms;

// Bounds of the ending calls: a halt returns at once; the others cut what is in flight.
std::chrono::milliseconds bound_of(End e) { return e == End::Halt ? 1000ms : 5000ms; }

// What the callbacks of one connection saw, and the ending the row makes in the first callback of
// its kind.
class Probe {
 public:
  // The status callback comes first of all: armed from the start. The others act once the test
  // has its search and stream running (arm).
  explicit Probe(Row row) : row_(row), armed_(row.cb == Cb::Status) {}

  void arm() {
    std::lock_guard<std::mutex> l(m_);
    armed_ = true;
  }

  // The ending call; it takes copies of the handle and ids, never the test's variables.
  std::function<void()> end_call;

  static void on_status(uint32_t code, void *user) {
    auto *p = static_cast<Probe *>(user);
    if (code == 101) ++p->logins_;
    p->enter(Cb::Status, code == 101);
  }
  static void on_message(uint16_t type, void *, uint32_t, void *user) {
    auto *p = static_cast<Probe *>(user);
    if (type == 611)
      p->enter(Cb::ChannelState);
    else
      p->enter(p->push_ ? Cb::PushedAlarm : Cb::PulledAlarm);
  }
  static void on_days(const void *records, uint64_t, void *user) {
    static_cast<Probe *>(user)->enter(records ? Cb::SearchDay : Cb::SearchEnd);
  }
  static void on_search_error(const JTNetRecordSearchError *, void *user) {
    static_cast<Probe *>(user)->enter(Cb::SearchEnd, false);
  }
  static long on_frame(void *, unsigned long, unsigned long user) {
    reinterpret_cast<Probe *>(user)->enter(Cb::LiveFrame);
    return 0;
  }
  static void on_live_status(unsigned long code, unsigned long user) {
    reinterpret_cast<Probe *>(user)->enter(Cb::LiveStatus, code == 202);
  }

  void set_push(bool push) { push_ = push; }

  // The other thread of the row: waits (bounded) for its cue from the callback, then ends.
  void run_other_thread() {
    if (row_.from == From::Callback) return;
    {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, 30s, [this] { return cued_ || quit_; }) || quit_) return;
    }
    const auto t0 = clock_type::now();
    end_call();
    // Only a stop outside any callback waits for the callbacks under way; a halt never does.
    returned(clock_type::now() - t0, other_took_, row_.end != End::Halt);
    std::lock_guard<std::mutex> l(m_);
    taken_ = true;
    cv_.notify_all();
  }
  // Lets the other thread go when its cue never comes.
  void quit() {
    std::lock_guard<std::mutex> l(m_);
    quit_ = true;
    cv_.notify_all();
  }

  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    const int calls = row_.from == From::CallbackAndThread ? 2 : 1;
    return cv_.wait_for(l, limit, [&] { return returns_ >= calls; });
  }
  bool wait_logins(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return logins_ >= n; });
  }
  // No more is judged: what follows is the test's own cleanup.
  void close_watch() {
    std::lock_guard<std::mutex> l(m_);
    watching_ = false;
  }

  bool acted() const {
    std::lock_guard<std::mutex> l(m_);
    return acted_;
  }
  bool ended() const {
    std::lock_guard<std::mutex> l(m_);
    return ended_;
  }
  int logins() const { return logins_; }
  std::map<Cb, int> seen() const {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  std::map<Cb, int> late() const {
    std::lock_guard<std::mutex> l(m_);
    return late_;
  }
  clock_type::duration callback_took() const {
    std::lock_guard<std::mutex> l(m_);
    return callback_took_;
  }
  clock_type::duration other_took() const {
    std::lock_guard<std::mutex> l(m_);
    return other_took_;
  }
  clock_type::duration handed_for() const {
    std::lock_guard<std::mutex> l(m_);
    return handed_for_;
  }

 private:
  // Every callback comes here first; the first of the row's kind (`trigger`) makes the ending.
  void enter(Cb kind, bool trigger = true) {
    bool act = false;
    {
      std::lock_guard<std::mutex> l(m_);
      if (watching_ && clock_type::now() > late_after_ && reaches(row_.end, kind)) ++late_[kind];
      ++seen_[kind];
      act = trigger && kind == row_.cb && !acted_ && watching_ && armed_;
      acted_ = acted_ || act;
      cv_.notify_all();
    }
    if (act) make_ending();
  }

  void make_ending() {
    if (row_.from == From::HandOver) {
      // The callback hands its data to the other thread and waits until that thread has taken
      // it; the thread ends (halts) first.
      const auto t0 = clock_type::now();
      std::unique_lock<std::mutex> l(m_);
      cued_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 10s, [this] { return taken_; });
      handed_for_ = clock_type::now() - t0;
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      cued_ = true;
      cv_.notify_all();
    }
    const auto t0 = clock_type::now();
    end_call();
    returned(clock_type::now() - t0, callback_took_, false);
  }

  // An ending returned: `waited` when it waited for the callbacks under way elsewhere. After one
  // that did not, a callback that had passed the gate on another thread may still reach the
  // caller's code; it is no late one unless it comes later than such a passage takes on a loaded
  // machine.
  void returned(clock_type::duration took, clock_type::duration &slot, bool waited) {
    std::lock_guard<std::mutex> l(m_);
    slot = took;
    const auto now = clock_type::now();
    if (waited)
      late_after_ = std::min(late_after_, now);
    else
      late_after_ = std::min(late_after_, now + kUnderWay);
    ended_ = true;
    ++returns_;
    cv_.notify_all();
  }

  const Row row_;
  std::atomic<bool> push_{false};
  std::atomic<int> logins_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<Cb, int> seen_, late_;
  bool watching_ = true;
  bool armed_;
  bool acted_ = false, cued_ = false, taken_ = false, quit_ = false, ended_ = false;
  clock_type::time_point late_after_ = clock_type::time_point::max();
  int returns_ = 0;
  clock_type::duration callback_took_{}, other_took_{}, handed_for_{};
};

devsim::OnvifEvent motion(int n) {
  return {"tns1:VideoSource/MotionAlarm",
          "<tt:Message UtcTime=\"2024-05-06T07:08:" + std::to_string(10 + n % 50) +
              "Z\"><tt:Source><tt:SimpleItem Name=\"VideoSourceToken\" Value=\"1\"/></tt:Source>"
              "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/></tt:Data></tt:Message>"};
}

class OnvifCallbackEnds : public ::testing::TestWithParam<Row> {
 protected:
  // The keep-alive and the calls get the room a loaded (or sanitized) machine needs: a connection
  // that dropped for a slow answer would end the search the row waits for.
  void SetUp() override {
    onvif_dev_test::fast_layer();
    auto &s = wz_onvifs::layer_settings::instance();
    retry_ms_ = s.retry_ms;
    open_timeout_s_ = s.open_timeout_s;
    s.retry_ms = 1000;
    s.open_timeout_s = 10;
  }
  void TearDown() override {
    auto &s = wz_onvifs::layer_settings::instance();
    s.retry_ms = retry_ms_;
    s.open_timeout_s = open_timeout_s_;
  }

 private:
  int retry_ms_ = 0, open_timeout_s_ = 0;
};

// Ends the row's work on every road out of the test, before what the callbacks use goes.
class RowCleanup {
 public:
  RowCleanup(Probe &probe, std::thread &other, void *&handle) : probe_(probe), other_(other), handle_(handle) {}
  ~RowCleanup() {
    probe_.quit();
    if (other_.joinable()) other_.join();
    tickers.clear();
    JTOnvifConnectionStop(&handle_);
  }
  std::vector<std::unique_ptr<rtsptest::Ticker>> tickers;

 private:
  Probe &probe_;
  std::thread &other_;
  void *&handle_;
};

// The row's ending, in the first callback of its kind, while a recorder pushes or is pulled for
// alarms, a month search polls slowly and a live view gets frames: the ending returns within its
// bound, however it is made; no callback of what it ended begins once it has returned (watched
// for a while, with alarms and frames still coming); and what it ended starts nothing new.
TEST_P(OnvifCallbackEnds, ReturnWithinTheirBoundAndNoCallbackFollows) {
  const Row row = GetParam();
  uint16_t rtsp_port = 0;
  rtsptest::ScriptedRtspServer rtsp(
      [&](const rtsptest::ScriptedRequest &r) { return rtsptest::standard_answer(r, rtsp_port); });
  rtsp_port = rtsp.port();
  ASSERT_NE(rtsp_port, 0);

  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  cfg.recorder = true;
  cfg.concurrent = true;
  cfg.stream_host = "127.0.0.1";
  cfg.stream_port = rtsp_port;
  if (row.cb == Cb::PushedAlarm) {
    cfg.pull_point = false;
    cfg.subscription_policy = true;
  }
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  devsim::OnvifRecordingState rs;
  for (int day = 1; day <= 8; ++day) {
    rs.recorded_events.push_back({onvif_dev_test::local(2024, 3, day, 10), onvif_dev_test::recording_message("true")});
    rs.recorded_events.push_back({onvif_dev_test::local(2024, 3, day, 11), onvif_dev_test::recording_message("false")});
  }
  rs.event_pages.assign(8, 2);
  d.set_recording(rs);
  d.set_delay("GetEventSearchResults", 60);

  Probe probe(row);
  probe.set_push(row.cb == Cb::PushedAlarm);
  JTNetConnectionParam p{};
  p.ip_or_id = "127.0.0.1";
  p.port = d.http_port();
  p.user = d.config().user.c_str();
  p.password = d.config().password.c_str();
  p.user_data = &probe;
  p.message_callback = &Probe::on_message;
  p.status_callback = &Probe::on_status;
  void *handle = JTOnvifConnectionStart(&p);
  ASSERT_NE(handle, nullptr);
  void *const kept = handle;
  std::atomic<int> search_id{0}, live_id{0};
  probe.end_call = [&probe, row, kept, &search_id, &live_id] {
    void *h = kept;
    switch (row.end) {
      case End::Halt: JTOnvifConnectionHalt(&h); break;
      case End::Stop: JTOnvifConnectionStop(&h); break;
      case End::Reconnect: JTOnvifReconnect(&h); break;
      case End::StopSearch: EXPECT_EQ(RURarizItopSearchRecord(&h, search_id), 1); break;
      case End::StopLive: EXPECT_TRUE(RURarizItopPreview(&h, live_id)); break;
    }
    (void)probe;
  };
  int events = 0;
  uint16_t seq = 0;
  std::thread other([&] { probe.run_other_thread(); });
  RowCleanup cleanup(probe, other, handle);
  // Alarms and frames keep coming all along: a late callback would show.
  cleanup.tickers.push_back(std::make_unique<rtsptest::Ticker>(40ms, [&] { d.script_event(motion(events++)); }));
  cleanup.tickers.push_back(std::make_unique<rtsptest::Ticker>(20ms, [&] {
    if (rtsp.push_playing(rtsptest::idr_packet(seq, seq * 3000u))) ++seq;
  }));

  EXPECT_TRUE(probe.wait_logins(1, 15s));
  // The search and the stream run before the ending comes (the status callback's ending comes
  // before anything could start: nothing is started after it).
  if (row.cb != Cb::Status) {
    JTNetQueryRecordFileByMonthParam q{};
    q.start.year = q.end.year = 2024;
    q.start.month = q.end.month = 3;
    q.day_list_callback = &Probe::on_days;
    q.no_permission_callback = &Probe::on_search_error;
    q.user = &probe;
    search_id = RURarizIearchRecordByMonth(&handle, &q);
    JTNetPreviewParam lp{};
    wz_onvifs::preview_fields f;
    f.frame_callback = reinterpret_cast<uintptr_t>(&Probe::on_frame);
    f.user = reinterpret_cast<uintptr_t>(&probe);
    wz_onvifs::write_preview(lp, f);
    lp.value7 = reinterpret_cast<uintptr_t>(&Probe::on_live_status);
    live_id = RURarizItartPreview(&handle, &lp);
  }
  probe.arm();
  const bool ended = probe.wait_ended(30s);
  probe.quit();
  other.join();
  if (!probe.acted()) {
    const std::map<Cb, int> seen = probe.seen();
    for (const auto &[kind, n] : seen) printf("%s: %d callbacks\n", name_of(kind), n);
  }
  ASSERT_TRUE(probe.acted()) << "no " << name_of(row.cb) << " callback came";
  ASSERT_TRUE(ended) << "the ending never returned";
  const int logins_at_end = probe.logins();

  const long long bound = bound_of(row.end).count();
  auto ms = [](clock_type::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto us = [](clock_type::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  printf("%s: %lld us in the callback, %lld us on the other thread, the hand-over %lld us\n",
         row_name(::testing::TestParamInfo<Row>(row, 0)).c_str(), us(probe.callback_took()), us(probe.other_took()),
         us(probe.handed_for()));
  if (row.from != From::HandOver) {
    EXPECT_LT(ms(probe.callback_took()), bound) << "from the callback";
  }
  if (row.from != From::Callback) {
    EXPECT_LT(ms(probe.other_took()), bound) << "from the other thread";
  }
  if (row.from == From::HandOver) {
    EXPECT_LT(ms(probe.handed_for()), bound + 1000) << "the hand-over waited for the halt";
  }

  // What it ended starts nothing new.
  if (row.end == End::Halt || row.end == End::Stop) {
    JTNetPreviewParam lp{};
    EXPECT_EQ(RURarizItartPreview(&handle, &lp), 0) << "a stream started after the end";
  }
  // Watched with alarms and frames still coming (several keep-alive periods, a slow poll).
  std::this_thread::sleep_for(800ms);
  if (row.end == End::Reconnect) {
    EXPECT_TRUE(probe.wait_logins(logins_at_end + 1, 15s)) << "not logged in again";
  }
  probe.close_watch();
  for (const auto &[kind, n] : probe.late()) ADD_FAILURE() << n << " " << name_of(kind) << " callbacks after the end";

}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (Cb cb : {Cb::Status, Cb::ChannelState, Cb::PulledAlarm, Cb::PushedAlarm, Cb::SearchDay, Cb::SearchEnd,
                Cb::LiveFrame, Cb::LiveStatus}) {
    std::vector<End> ends = {End::Halt, End::Stop, End::Reconnect};
    if (is_search(cb)) ends.push_back(End::StopSearch);
    if (is_live(cb)) ends.push_back(End::StopLive);
    for (End end : ends)
      for (From from : {From::Callback, From::CallbackAndThread, From::HandOver})
        if (from != From::HandOver || end == End::Halt) out.push_back({cb, end, from});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, OnvifCallbackEnds, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace onvif_callback_end
