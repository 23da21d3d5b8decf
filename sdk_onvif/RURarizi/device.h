// One ONVIF camera or recorder as the facade sees it: login thread with keep-alive and retry,
// alarm thread, parameter adapters, streams, PTZ and recording searches on one client handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "JTOnvif.h"
#include "hl/call_gate.h"
#include "layer_settings.h"
#include "nvc_api.h"
#include "param_records.h"

struct soap;

namespace wz_onvifs {

class rtsp_base;
class search_record;

class device : public std::enable_shared_from_this<device> {
 public:
  device();
  ~device();
  device(const device &) = delete;
  device &operator=(const device &) = delete;

  // Connection (login thread, keep-alive, logout).
  void login(const JTNetConnectionParam &param);
  // Ends the connection for good: logout, and no reset starts it again. From any thread, the
  // device's callbacks included (see logout).
  void stop();
  // Ends the login, its streams and searches: once it has returned no callback of the device runs
  // and its threads have ended. Called from inside a callback of the layer it waits for neither:
  // no callback begins after it, the one it is called from may still be finishing, and the
  // threads end on their own (nothing of them reaches the wire or the caller).
  void logout();
  // At once, from any thread, waiting for nothing: no further call of the login starts, the one
  // waiting on the device returns now, and no callback of the device (status, messages, alarms,
  // record searches, streams) begins once it has returned; one already under way on another
  // thread may still be finishing. logout still ends the threads.
  void halt();
  // Logs out and in again, unless stopped. From inside a callback it is handed to the task pool,
  // as the logout cannot wait there for the login it runs in.
  void reset();
  bool get_login_rsp(LoginRsp *out, unsigned length);
  bool get_services(Onvif_ser_s &out);
  int query_param(const JTNetQueryParamParam &req);
  int query_param_ex(const JTNetQueryParamParamEx &req);
  int set_param(const JTNetSetParamParam &req);
  bool access_info();
  int get_time_zone() const { return time_zone_; }
  int get_rtsp_port();
  bool reboot_device(char *message, unsigned length);
  bool connected() const { return connected_; }

  // The open client handle, held for the caller's use (kept alive even if the login thread
  // closes it meanwhile); null while not connected.
  std::shared_ptr<NVC_Dev_s> hold_handle();

  // The open handle with its profile cache and channel lists held steady: the login thread
  // replaces them only under the exclusive side. Null handle while not connected.
  struct handle_use {
    std::shared_lock<std::shared_mutex> media;
    std::shared_ptr<NVC_Dev_s> handle;
  };
  handle_use use_handle();

  // Every call into the caller of anything of the device (its streams' and searches' too, inside
  // their own gates) passes this gate, which a halt shuts: false when `fn` did not run.
  template <typename Fn>
  bool call_out(Fn &&fn) {
    return gate_.call(std::forward<Fn>(fn));
  }
  // A call of a stream or search of `dev`: through the stream's or search's own gate `own`, then
  // the device's (only the first once the device is gone).
  template <typename Fn>
  static void call_out(hl::call_gate &own, const std::weak_ptr<device> &dev, Fn &&fn) {
    own.call([&] {
      if (const std::shared_ptr<device> d = dev.lock())
        d->call_out(fn);
      else
        fn();
    });
  }
  // Waits for the calls into the caller under way on other threads (none from inside a call).
  void wait_out_calls() { gate_.wait_out(); }

  // Runs `fn` with the handle's search record to itself: the device's searches share it (the
  // summary, the stored search token). False, without running `fn`, once `wanted` is clear.
  bool with_search_capa(const std::atomic<bool> &wanted, const std::function<void()> &fn);

  // Alarms.
  void notify_alarm(std::string_view topic, std::string_view message, bool unused);
  bool query_alarm(const char *address, unsigned length);
  bool unsubscribe_alarm(const char *address, unsigned length);
  int access_alarm(int start);
  const std::string &ip() const { return ip_; }

  // Media, PTZ and record play.
  int start_live(const JTNetPreviewParam &param);
  bool stop_live(int id);
  bool play_rtsp(const Onvif_rtsp_live_ *req);
  bool stop_rtsp();
  int play_record_by_time(const JTNetRecordPlayParamEx *param);
  bool stop_play_record(int id);
  int set_RTSP_play_command(const rtsp_play_control *cmd);
  std::string get_rtsp_url(const JTNetPreviewParam &param);
  int ptz_control(unsigned command, PTZControlReq_t &req);
  int snap_shot(const JTNetDevCaptureParam *param);
  bool get_date_and_time(onvif_device_date_and_time_ *out);
  int search_by_month(const JTNetQueryRecordFileByMonthParam *param);
  int search_by_day(const JTNetQueryRecordFileByDayParam *param);
  int stop_record_search(int id);
  int remote_test(const JTNetRemoteTestParam *) { return 0; }
  int get_pages(ONVIF_PAGE_S *) { return 0; }

  // Read by the stream objects.
  std::string user() const;
  std::string password() const;
  int port() const { return port_; }
  int seq() const { return seq_; }

  // Status code of a failed attempt: 104 for refused credentials, else 0 (no extra report).
  static int failure_code(int open_result) { return open_result == 401 ? 104 : 0; }
  // Seconds east of UTC of a device time-zone text ("GMT+08:00", "CST-8"); the host's when the
  // text carries no readable offset.
  static int convert_device_time_zone(const char *tz);

 private:
  // A login of its own (a fresh cancel) on the connection thread.
  void start_conn();
  void run_conn();
  bool connect_once();
  bool keep_alive_once();
  void failure_step(int code);
  bool login_http_or_https(WZNet_RetVal_t &result);
  bool get_local_addr();
  void notify_status(bool connected, bool subscription, bool pull);
  bool wait_event(bool connection, int ms);
  void clear_channel_info();
  bool handle_channel_info();
  bool fetch_media(NVC_Dev_s *h, bool refresh);
  int channel_count_locked() const;
  void collect_stream_addrs_locked();
  void report(int code);
  // Stopped, or halted and not logged in again: nothing new (stream, search) starts.
  bool halted() const { return ended_ || gate_.closed(); }
  void wake_threads();
  void stop_streams(bool erase);
  void halt_streams();

  int start_record_search(std::shared_ptr<search_record> s);
  void halt_record_searches();
  void stop_record_searches();

  void run_alarm(bool subscription, bool pull);
  static void pull_callback(const char *topic, const char *message, void *user);
  bool subscribe_pull(NVC_Dev_s *h);

  std::shared_ptr<rtsp_base> make_stream();
  int insert_stream(int id, std::shared_ptr<rtsp_base> s);

  mutable std::mutex mutex_;
  // Taken before mutex_ when both are held.
  std::shared_mutex media_mtx_;
  const int seq_;
  std::string ip_;
  std::atomic<int> port_{-1};
  std::string user_, password_;
  void *user_data_ = nullptr;
  JTNetMessageCallback msg_cb_ = nullptr;
  JTNetStatusCallback status_cb_ = nullptr;
  // Every call into the caller passes it (see call_out); halt shuts it.
  hl::call_gate gate_;
  LoginRsp login_rsp_{};
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};
  // Set by stop: no reset starts a login after it. Under start_mtx_, which a reset holds while it
  // starts one (never across a wait).
  std::atomic<bool> ended_{false};
  std::mutex start_mtx_;
  // Held by a stop or reset outside any callback across its logout: one at a time ends the threads.
  std::mutex life_mtx_;
  // Under mutex_: a logout takes them from there.
  std::thread conn_th_;
  std::thread alarm_th_;
  NVC_Dev_s *handle_ = nullptr;
  // Ends every call of this login at once (logout); a new one for each login. Under cancel_mtx_,
  // not mutex_: a call under way may hold mutex_ (the profile fetch does).
  std::shared_ptr<nvc_cancel> cancel_;
  std::mutex cancel_mtx_;
  std::vector<std::string> stream_addrs_;
  uint8_t capa_[2] = {0, 0};
  WZNet_SysTemDateAndTime_s date_time_{};
  std::atomic<int> time_zone_{0};
  struct soap *pull_soap_ = nullptr;
  char *pull_url_ = nullptr;
  uint8_t use_media2_ = 1;
  uint32_t uri_profile_num_ = 0;
  std::atomic<int> stream_seq_{1};
  std::mutex streams_mtx_;  // its own: a halt reaches the streams while a call holds mutex_
  std::map<int, std::shared_ptr<rtsp_base>> streams_;
  std::string local_addr_;
  std::condition_variable conn_cv_;
  std::mutex conn_mtx_;
  std::condition_variable alarm_cv_;
  std::mutex alarm_mtx_;
  // Its own lock: a stop reaches the searches while a call under way holds mutex_. A search is
  // registered under it only while gate_ is open, so a halt collects every search it must
  // silence.
  std::mutex searches_mtx_;
  // The handle's search record, while one search writes it (taken after media_mtx_): busy while
  // a search has it.
  std::mutex search_capa_mtx_;
  std::condition_variable search_capa_cv_;
  bool search_capa_busy_ = false;
  std::map<int, std::shared_ptr<search_record>> searches_;
  std::atomic<int> search_seq_{0};
  bool subscription_flag_ = false;
  bool pull_flag_ = false;
};

}  // namespace wz_onvifs
