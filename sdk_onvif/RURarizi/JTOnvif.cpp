/*
 * Implements the flat C API as a thin layer over C++ objects. Handles are entries in two
 * process-wide tables, one for searches and one for devices; a per-device call looks its object
 * up, holds a shared reference while it works and runs one method on it. Exceptions from that
 * method become the function's failure value. JTOnvifInit starts the I/O thread and then the alarm
 * listener, and JTOnvifRelease stops them in the reverse order.
 */
#include "JTOnvif.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <functional>
#include <thread>

#include "hl/handle_table.h"
#include "io_context.h"
#include "hl/version_check.h"
#include "jt_buffer.h"
#include "alarm_server.h"
#include "device.h"
#include "layer_settings.h"
#include "search.h"



namespace {

// Handed to a search when RURarizIearchDevStart constructs it. They are atomic because the setter
// and a starting search may be on different threads.
std::atomic<int> g_probeTimeout{5};
std::atomic<int> g_reserved{5};
std::atomic<int> g_listenWindow{5};

// Version tags and module registrations exist before main().
const bool g_tags = (hl::touch_version_tags(), true);

}  // namespace

int JTOnvifInit(void) {
  try {
    // The I/O context comes first because the alarm server's acceptor is built on it and its
    // accepts complete there.
    if (!wz_onvifs::io_context::instance().start()) return 0;
    // The first instance() call also constructs the server and opens its port; an exception from
    // that ends in the 0 below.
    wz_onvifs::alarm_server::instance().start();
    // The frame stream buffer of the live path: a 32 MiB arena, made once per process.
    jt_buffer::init(0x2000000, {});
    return 1;
  } catch (...) {
    return 0;
  }
}

void JTOnvifRelease(void) {
  try {
    // The listener goes first: its stop posts the closing of open sessions to the I/O context that
    // the next line stops.
    wz_onvifs::alarm_server::instance().stop();
    wz_onvifs::io_context::instance().stop();
  } catch (...) {
  }
}

// Only stores the three values and reports true whatever they are; a search reads them when it is
// made.
bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow) {
  g_probeTimeout = probeTimeout;
  g_reserved = reserved;
  g_listenWindow = listenWindow;
  return true;
}

void *RURarizIearchDevStart(const JTNetSearchDevParam *param) {
  try {
    auto s = std::make_shared<wz_onvifs::search>(g_probeTimeout, g_reserved, g_listenWindow);
    // The search enters the handle table only after it has started. If start refuses, the
    // reference held here is dropped and the caller gets null, with no handle to free.
    if (!s->start(param)) return nullptr;
    return hl::handle_table<wz_onvifs::search>::instance().add(std::move(s));
  } catch (...) {
    return nullptr;
  }
}

void RURarizIearchDevStop(void **handle) {
  if (!handle || !*handle) return;
  auto &searches = hl::handle_table<wz_onvifs::search>::instance();
  try {
    // Silent before it leaves the table; a stop of the same handle at the same moment that finds
    // it gone then waits, as the one that took it does, for a callback under way. A stale or
    // copied handle finds nothing here and frees nothing.
    std::shared_ptr<wz_onvifs::search> found = searches.find(*handle);
    if (found) found->halt();
    // Of two stops racing on one handle, take gives the object to one. The other still owns a
    // reference through `found`, so it can wait on the search without the object disappearing
    // under it.
    std::shared_ptr<wz_onvifs::search> s = searches.take(*handle);
    *handle = nullptr;
    if (s)
      s->stop();
    else if (found)
      found->wait_out_calls();
  } catch (...) {
    *handle = nullptr;
  }
}

// The return value is 0 for a null buffer and for a written one alike, so it does not tell
// success.
int JTOnvifGetLocalTimeZone(char *buf) {
  if (!buf) return 0;
  time_t now = time(nullptr);
  struct tm local, utc;
  // Both conversions use the same `now`, so the difference holds no elapsed time, only the zone
  // offset with any daylight saving in force at that moment.
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // Both broken-down times read as UTC: their difference is the zone offset.
  long offset = static_cast<long>(timegm(&local) - timegm(&utc));
  // The sign is printed separately, so the division works on the magnitude. An offset of -12600
  // seconds gives 12600 / 3600 = 3 hours and 1800 / 60 = 30 minutes, written as "-03:30". The %
  // 100 keeps the hours at two digits, so the text is six characters and its terminator fills the
  // seventh byte.
  long mag = labs(offset);
  snprintf(buf, 7, "%c%02ld:%02ld", offset >= 0 ? '+' : '-', (mag / 3600) % 100, (mag % 3600) / 60);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using devices = hl::handle_table<wz_onvifs::device>;

// Returns a shared reference, so the device outlives the call even if another thread takes the
// handle out of the table meanwhile. A null variable address, an empty variable and an unknown
// handle all give null.
std::shared_ptr<wz_onvifs::device> device_of(void **handle) {
  if (!handle || !*handle) return nullptr;
  return devices::instance().find(*handle);
}

// Runs `fn` on the handle's device; `none` when there is none or the call throws.
template <typename R, typename Fn>
R with_device(void **handle, R none, Fn &&fn) {
  // R is deduced from `none`, so the failure value passed by the caller also fixes the result
  // type: 0 makes it int, false makes it bool. The result of `fn` is returned unchanged, so a
  // method that itself returns `none` looks the same as a missing device.
  try {
    std::shared_ptr<wz_onvifs::device> d = device_of(handle);
    if (!d) return none;
    return fn(*d);
  } catch (...) {
    return none;
  }
}

void *new_handle(const std::function<void(wz_onvifs::device &)> &start) {
  try {
    auto d = std::make_shared<wz_onvifs::device>();
    // Registered before `start` runs: when the table gives no handle, nothing is started that the
    // caller would have no means to stop.
    void *h = devices::instance().add(d);
    if (h) start(*d);
    return h;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// A non-null handle means that the device was registered and login was called, not that it is
// connected. Any result of login is dropped here; progress is reported through the status
// callback.
void *JTOnvifConnectionStart(const JTNetConnectionParam *param) {
  if (!param) return nullptr;
  return new_handle([param](wz_onvifs::device &d) { d.login(*param); });
}

void JTOnvifConnectionStop(void **handle) {
  if (!handle || !*handle) return;
  try {
    // Halted before it leaves the table; a stop of the same handle at the same moment that finds
    // it gone then waits, as the one that took it does, for the callbacks under way.
    std::shared_ptr<wz_onvifs::device> found = devices::instance().find(*handle);
    if (found) found->halt();
    std::shared_ptr<wz_onvifs::device> d = devices::instance().take(*handle);
    *handle = nullptr;
    // If threads A and B both find the device and A takes it, A runs stop() while B gets null from
    // take and waits through `found`. When both pointers are null the handle was stale and there
    // is nothing to wait for. The caller's variable is cleared on every one of these paths, and
    // after an exception too.
    if (d)
      d->stop();
    else if (found)
      found->wait_out_calls();
  } catch (...) {
    *handle = nullptr;
  }
}

// The table entry and the caller's variable stay as they are, so JTOnvifConnectionStop must still
// follow to release the device. The zeros only give with_device a result type.
void JTOnvifConnectionHalt(void **handle) {
  with_device(handle, 0, [](wz_onvifs::device &d) {
    d.halt();
    return 0;
  });
}

// The device keeps its place in the table, so the same handle serves the new login.
void JTOnvifReconnect(void **handle) {
  with_device(handle, 0, [](wz_onvifs::device &d) {
    d.reset();
    return 0;
  });
}

// The device goes into the same table as the logged-in ones, so its handle is looked up in the
// same way by the per-device functions.
void *RURarizItartRtspLive(const Onvif_rtsp_live_ *req) {
  if (!req) return nullptr;
  return new_handle([req](wz_onvifs::device &d) { d.play_rtsp(req); });
}

void RURarizItopRtspLive(void **handle) {
  if (!handle || !*handle) return;
  // Taking the device out first means that a repeated stop with a copied handle finds nothing, and
  // stop_rtsp runs once.
  std::shared_ptr<wz_onvifs::device> d = devices::instance().take(*handle);
  *handle = nullptr;
  if (!d) return;
  try {
    d->stop_rtsp();
  } catch (...) {
  }
}

int RURarizItartPreview(void **handle, const JTNetPreviewParam *param) {
  // Checked before the lookup because the lambda dereferences the pointer. The other functions
  // below that pass a dereferenced request follow the same order.
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.start_live(*param); });
}

bool RURarizItopPreview(void **handle, int id) {
  return with_device(handle, false, [id](wz_onvifs::device &d) { return d.stop_live(id); });
}

// Failure is -1 here, not 0. The command is converted to unsigned, so a negative one reaches the
// device as a very large number.
int JTOnvifPTZControl(void **handle, int command, PTZControlReq_t *req) {
  if (!req) return -1;
  return with_device(handle, -1, [&](wz_onvifs::device &d) { return d.ptz_control(static_cast<unsigned>(command), *req); });
}

int JTOnvifQueryParam(void **handle, JTNetQueryParamParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.query_param(*param); });
}

int JTOnvifQueryParamEx(void **handle, JTNetQueryParamParamEx *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.query_param_ex(*param); });
}

int RURarizIetParam(void **handle, JTNetSetParamParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.set_param(*param); });
}

int JTOnvifRemoteTest(void **handle, JTNetRemoteTestParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.remote_test(param); });
}

int JTOnvifAsyncCapture(void **handle, JTNetDevCaptureParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.snap_shot(param); });
}

int JTOnvifAlarmSubscribe(void **handle, int start) {
  return with_device(handle, -1, [start](wz_onvifs::device &d) { return d.access_alarm(start); });
}

int JTOnvifGetDevPages(void **handle, ONVIF_PAGE_S *pages) {
  return with_device(handle, 0, [pages](wz_onvifs::device &d) { return d.get_pages(pages); });
}

bool JTOnvifGetServices(void **handle, Onvif_ser_s *services) {
  if (!services) return false;
  return with_device(handle, false, [services](wz_onvifs::device &d) { return d.get_services(*services); });
}

bool JTOnvifGetDevInfo(void **handle, LoginRsp *rsp, unsigned length) {
  if (!rsp) return false;
  return with_device(handle, false, [&](wz_onvifs::device &d) { return d.get_login_rsp(rsp, length); });
}

bool RURarizIubscribeAlarm(void **handle, const char *address, unsigned length) {
  return with_device(handle, false, [&](wz_onvifs::device &d) { return d.query_alarm(address, length); });
}

bool JTOnvifUnsubscribeAlarm(void **handle, const char *address, unsigned length) {
  return with_device(handle, false, [&](wz_onvifs::device &d) { return d.unsubscribe_alarm(address, length); });
}

bool RURarizIetRecordSearchLimit(int idleMs, int ceilingMs) {
  // Both values are checked before either is stored, so a call with 5000 and 0 leaves the previous
  // pair in place. The two are not compared with each other: an idle limit above the ceiling is
  // accepted.
  if (idleMs <= 0 || ceilingMs <= 0) return false;
  auto &s = wz_onvifs::layer_settings::instance();
  s.record_limit_ms = idleMs;
  s.record_ceiling_ms = ceilingMs;
  return true;
}

int RURarizIearchRecordByMonth(void **handle, JTNetQueryRecordFileByMonthParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.search_by_month(param); });
}

int RURarizIearchRecordByDay(void **handle, JTNetQueryRecordFileByDayParam *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.search_by_day(param); });
}

int RURarizItopSearchRecord(void **handle, int id) {
  return with_device(handle, 0, [id](wz_onvifs::device &d) { return d.stop_record_search(id); });
}

int JTOnvifPlayRecordByTime(void **handle, const JTNetRecordPlayParamEx *param) {
  if (!param) return 0;
  return with_device(handle, 0, [param](wz_onvifs::device &d) { return d.play_record_by_time(param); });
}

bool RURarizItopPlayRecord(void **handle, int id) {
  return with_device(handle, false, [id](wz_onvifs::device &d) { return d.stop_play_record(id); });
}

bool JTOnvifGetDeviceDateAndTime(void **handle, onvif_device_date_and_time_ *out) {
  if (!out) return false;
  return with_device(handle, false, [out](wz_onvifs::device &d) { return d.get_date_and_time(out); });
}

int RURarizIetRTSPLiveCommand(void **handle, const rtsp_play_control *cmd) {
  // Only the address of the variable is tested here; an empty variable is caught by device_of and
  // gives the same 0.
  if (!handle || !cmd) return 0;
  return with_device(handle, 0, [cmd](wz_onvifs::device &d) { return d.set_RTSP_play_command(cmd); });
}
