// wz_onvifs::device: login thread, keep-alive and failure cycle, logout, device description and
// the parameter calls.
#include "device.h"

#include "jt_common/tls_pin_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nvc_internal.h"
#include "param_adapters.h"
#include "rtsp_live.h"
#include "search_record.h"
#include "sl_task.h"

namespace wz_onvifs {

namespace {

// Starts at 1 and is atomic, so devices constructed at the same moment on different threads still
// get different numbers.
std::atomic<int> g_device_seq{1};

// Public-key pins of the devices reached over HTTPS live in the system's one pin store (persisted
// beside the settings): learned on first use, a changed key fails the open. This road hashes the
// key's text form (not its DER form), so its pins sit under keys of their own.
std::string onvif_pin_key(const std::string &ip, int port) {
  return "onvif/" + wznet::tls_pin_key(ip, static_cast<uint16_t>(port));
}

// The store keeps a pin as 64 hex digits, while the client takes the 32 raw bytes, so this
// converts back. No pin, or one of another length, gives an empty string.
std::string pinned_hash(const std::string &key) {
  const auto hex = wznet::tls_pin_store::instance().pinned(key);
  std::string raw;
  if (!hex || hex->size() != 64) return raw;
  // Two digits make one byte: "a3" becomes 0xa3, which is 163.
  for (size_t i = 0; i < hex->size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16)));
  return raw;
}

// Inverse of pinned_hash: 32 raw bytes become 64 lower-case digits, the length pinned_hash accepts
// back.
void learn_hash(const std::string &key, const std::string &raw) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The bytes are read as unsigned, since a negative char from 0x80 upwards would index outside
  // the digit table.
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0f];
  }
  // A pin once learned is never replaced; a first one the pin file cannot keep is said so.
  auto &pins = wznet::tls_pin_store::instance();
  if (!pins.pin(key, hex) && pins.check(key, hex) != wznet::tls_pin_store::verdict::mismatch)
    std::printf("[onvif] %s: the device's key could not be kept in the pin file (%s)\n", key.c_str(),
                wznet::kPinNotStored);
}

// Runs on the task pool for get_login_rsp and owns the heap-allocated shared_ptr it is given.
// Deleting that reference may release the last hold on the device, so nothing touches the device
// afterwards.
void *update_status_task(void *arg) {
  auto *ref = static_cast<std::shared_ptr<device> *>(arg);
  if (ref && *ref) (*ref)->access_info();
  delete ref;
  return nullptr;
}

}  // namespace

device::device() : seq_(g_device_seq.fetch_add(1)) {}

// Destroying a std::thread that is still joinable ends the process, hence the detach for each one
// left.
device::~device() {
  stop_streams(true);
  if (conn_th_.joinable()) conn_th_.detach();  // the facade logs out first; never reached there
  if (alarm_th_.joinable()) alarm_th_.detach();
}

// The texts are copied, with null becoming empty, so the caller's pointers need not outlive the
// call. They are stored before the thread starts because it reads them, and a later reset logs in
// again with the same values.
void device::login(const JTNetConnectionParam &param) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ip_ = param.ip_or_id ? param.ip_or_id : "";
    port_ = param.port;
    user_ = param.user ? param.user : "";
    password_ = param.password ? param.password : "";
    user_data_ = param.user_data;
    msg_cb_ = param.message_callback;
    status_cb_ = param.status_callback;
  }
  start_conn();
}

void device::reset() {
  logout();
  start_conn();
}

// Needs the previous login thread to be joined already, as assigning to a joinable std::thread
// ends the process; reset gets this from logout. The cancel is new because halt leaves the old one
// cancelled.
void device::start_conn() {
  {
    std::lock_guard<std::mutex> lock(cancel_mtx_);
    cancel_ = std::make_shared<nvc_cancel>();
  }
  // Set before the thread exists: run_conn leaves its loop at once if it finds this clear.
  running_ = true;
  conn_th_ = std::thread([this] { run_conn(); });
}

void device::halt() {
  // Cleared before the cancel, so the login thread, once its call is cut short, finds its loop
  // over and does not start another attempt.
  running_ = false;
  // Searches first fall silent: a poll cut short by the cancel below is no end to report.
  silence_record_searches();
  std::lock_guard<std::mutex> lock(cancel_mtx_);
  if (cancel_) cancel_->cancel();
}

void device::logout() {
  // First of all, without mutex_ (a call under way may hold it): no further call of the login
  // starts, and the one waiting on the device returns now instead of after its time-out.
  halt();
  stop_streams(true);
  stop_record_searches();
  {
    // report and access_info hold cb_mtx_ while they call out, so taking it waits for such a
    // callback to finish. Later ones find running_ clear under the same lock. The order is
    // cb_mtx_, then mutex_.
    std::lock_guard<std::mutex> cb(cb_mtx_);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    running_ = false;
    // A PullMessages under way is cut short instead of waiting out its poll.
    if (pull_soap_ && soap_valid_socket(pull_soap_->socket) && pull_soap_->fshutdownsocket)
      pull_soap_->fshutdownsocket(pull_soap_, pull_soap_->socket, SHUT_RDWR);
  }
  {
    // Holding the waiter's mutex to notify closes the gap between its check of running_ and its
    // sleep; without it the wake-up could be lost and the join below would last the full retry
    // time.
    std::lock_guard<std::mutex> l(conn_mtx_);
    conn_cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> l(alarm_mtx_);
    alarm_cv_.notify_all();
  }
  // The login thread is the only one that starts alarm threads: it ends first.
  if (conn_th_.joinable()) conn_th_.join();
  if (alarm_th_.joinable()) alarm_th_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stream_addrs_.clear();
  // Closed after the joins, because the login thread works on the raw pointer without holding
  // mutex_.
  if (handle_) {
    nvc_dev_close(handle_);
    handle_ = nullptr;
  }
  date_time_ = WZNet_SysTemDateAndTime_s{};
  time_zone_ = 0;
}

// Check and hold happen under one lock, so the login thread cannot close the handle between them.
std::shared_ptr<NVC_Dev_s> device::hold_handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_ ? nvc::hold(handle_) : nullptr;
}

device::handle_use device::use_handle() {
  // The shared media lock comes first and mutex_ second, inside hold_handle. The lock travels in
  // the returned struct, so the caller keeps refreshes out until it drops the struct, even when
  // the handle is null.
  handle_use u{std::shared_lock<std::shared_mutex>(media_mtx_), nullptr};
  u.handle = hold_handle();
  return u;
}

bool device::with_search_capa(const std::atomic<bool> &wanted, const std::function<void()> &fn) {
  {
    // Waited for in slices: a search stopped meanwhile gives up at once instead of after another
    // search's calls.
    std::unique_lock<std::mutex> lock(search_capa_mtx_);
    while (search_capa_busy_ && wanted) search_capa_cv_.wait_for(lock, std::chrono::milliseconds(20));
    // Tested again after the wait, which also ends when the search is stopped. Leaving here does
    // not touch the busy flag, which may belong to another search.
    if (!wanted) return false;
    search_capa_busy_ = true;
  }
  // Clears the flag on every way out, an exception from fn included. fn itself runs without
  // search_capa_mtx_, so waiting searches can still wake and notice that they were stopped.
  struct release {
    device &d;
    ~release() {
      {
        std::lock_guard<std::mutex> lock(d.search_capa_mtx_);
        d.search_capa_busy_ = false;
      }
      d.search_capa_cv_.notify_one();
    }
  } const done{*this};
  fn();
  return true;
}

std::string device::user() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}

std::string device::password() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}

// running_ is tested under cb_mtx_, the lock logout takes to clear it, so no status call starts
// once logout has passed that point.
void device::report(int code) {
  std::lock_guard<std::mutex> cb(cb_mtx_);
  if (running_ && status_cb_) status_cb_(static_cast<uint32_t>(code), user_data_);
}

// Sleeps for ms and returns true, or returns false as soon as the login is ended. A time of zero
// or less does not sleep at all.
bool device::wait_event(bool connection, int ms) {
  std::mutex &m = connection ? conn_mtx_ : alarm_mtx_;
  std::condition_variable &cv = connection ? conn_cv_ : alarm_cv_;
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    if (!running_) return false;
    if (ms <= 0) return true;
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(ms);
    // The predicate absorbs spurious wake-ups: a notify with running_ still set goes back to sleep
    // for the rest of the period.
    if (cv.wait_for(lock, period, [this] { return !running_; })) return false;
    if (std::chrono::steady_clock::now() - start >= period) return true;
  }
}

// handle_ alone decides the step: null means connect, open means keep alive. The loop has no delay
// of its own; failure_step and keep_alive_once wait the retry time, while a successful connect
// goes straight on to a keep-alive.
void device::run_conn() {
  while (running_) {
    bool open = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open = handle_ != nullptr;
    }
    if (open)
      keep_alive_once();
    else
      connect_once();
  }
  connected_ = false;
}

// Call with mutex_ held. With chn_num 0 and relay_num 4 the result is 4, yet the channel lists
// have chn_num entries, so this count must not be used to index them.
int device::channel_count_locked() const {
  if (!handle_ || !handle_->capa || !handle_->capa->device) return 0;
  const NVC_DeviceCapa_s *d = handle_->capa->device;
  return d->chn_num ? d->chn_num : d->relay_num;
}

// The caller holds media_mtx_ exclusively and must not hold mutex_, which is taken here and kept
// across the calls to the device.
bool device::fetch_media(NVC_Dev_s *h, bool refresh) {
  // The profile cache and channel lists are read by get_rtsp_url under the same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  const bool media2 = h->has_media2 && use_media2_ == 1;
  if (refresh) {
    nvc::free_profiles(h);
    h->profile_tn = nullptr;
    h->profile_num = 0;
  }
  if (refresh) {
    // clear_channel_info, done here under the same lock
    NVC_DeviceCapa_s *d = h->capa ? h->capa->device : nullptr;
    if (d) {
      // The old list is freed with the channel count it was allocated for, before a new one
      // replaces it.
      nvc_free_chn_profiles(d->chn_profiles_new, d->chn_num);
      d->chn_profiles_new = nullptr;
      // calloc leaves each channel marked unused until the fetch fills it in. Without channels the
      // pointer stays null, which handle_channel_info takes as nothing to compare.
      if (d->chn_num > 0)
        d->chn_profiles_new = static_cast<NVC_ChnProfiles_s *>(calloc(static_cast<size_t>(d->chn_num), sizeof(NVC_ChnProfiles_s)));
    }
  }
  if (media2) {
    Media2Service_capa_s c{};
    int r1 = NVC_Get_Media2ServiceCapbility(h, &c);
    capa_[0] = c.mask;
    capa_[1] = c.osd;
    int r2 = NVC_Get_Profiles2(h);
    // On the first connect a failed capability call is tolerated as long as the profiles arrive; a
    // refresh needs both.
    return (refresh ? r1 == 0 : true) && r2 == 0;
  }
  Service_capa_s c{};
  int r1 = NVC_Get_ServiceCapbility(h, &c);
  capa_[0] = c.osd;
  capa_[1] = 0;
  int r2 = NVC_Get_profiles(h);
  return r1 == 0 && r2 == 0;
}

static int fetch_uris(NVC_Dev_s *h) {
  return h->has_media2 ? NVC_Get_tr2_StreamUriNew(h) : NVC_GetStreamUriNew(h);
}

// The stream addresses of the current channel lists; the network record's RTSP port is read
// from them.
void device::collect_stream_addrs_locked() {
  stream_addrs_.clear();
  if (!handle_ || !handle_->capa || !handle_->capa->device) return;
  const NVC_DeviceCapa_s *d = handle_->capa->device;
  if (!d->chn_profiles) return;
  for (int c = 0; c < d->chn_num; ++c) {
    const NVC_ChnProfiles_s &list = d->chn_profiles[c];
    for (int k = 0; list.records && k < list.count; ++k) {
      const char *uri = list.records[k].uri;
      // The address sits in a fixed array, so the length is bounded by its size in case the text
      // fills it without a terminator.
      const size_t n = strnlen(uri, sizeof list.records[k].uri);
      if (n) stream_addrs_.emplace_back(uri, n);
    }
  }
}

// login_http_or_https already publishes handle_, so each later failure must go through
// failure_step, which closes it. Otherwise run_conn would take the half-prepared handle for an
// open connection and start keep-alives on it.
bool device::connect_once() {
  report(0);
  WZNet_RetVal_t result{};
  if (!login_http_or_https(result)) {
    failure_step(failure_code(result.code));
    return false;
  }
  NVC_Dev_s *h = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer may be used without mutex_ from here on: it is closed by failure_step on this
    // same thread, or by logout after joining it.
    h = handle_;
  }
  bool sub = false, pull = false;
  int ev = NVC_Event_GetCap(h, &sub, &pull);
  // The second query runs when the first one failed, and its result then counts for both.
  if (ev) ev = NVC_Event_GetCap_tds(h, &sub, &pull);
  int sv = NVC_Get_Service(h);
  if (sv || ev) {
    failure_step(0);
    return false;
  }
  WZNet_SysTemDateAndTime_s dt{};
  if (NVC_Get_SystemDateAndTime(h, &dt)) {
    failure_step(0);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    date_time_ = dt;
  }
  time_zone_ = convert_device_time_zone(dt.tz);
  bool media_ok = false;
  {
    // Waits for searches that hold the shared side, and is taken before mutex_.
    std::unique_lock<std::shared_mutex> media(media_mtx_);
    if (fetch_media(h, false)) {
      // fetch_media has released mutex_ by now; it is not recursive, so it could not be held
      // across that call.
      std::lock_guard<std::mutex> lock(mutex_);
      uri_profile_num_ = h->profile_num;
      media_ok = fetch_uris(h) == 0;
      if (media_ok) collect_stream_addrs_locked();
    }
  }
  // Handled after the media lock is gone, since failure_step sleeps the retry time and would keep
  // readers out for as long.
  if (!media_ok) {
    failure_step(0);
    return false;
  }
  subscription_flag_ = sub;
  pull_flag_ = pull;
  // Sets connected_, without which access_info below would return without sending anything.
  notify_status(true, sub, pull);
  report(101);
  access_info();
  return true;
}

// A device with fewer than two channels gets one service call as a sign of life. Larger ones also
// have their event flags, profiles and channel states refreshed.
bool device::keep_alive_once() {
  NVC_Dev_s *h = nullptr;
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    h = handle_;
    count = channel_count_locked();
  }
  if (count < 2) {
    if (NVC_Get_Service(h)) {
      failure_step(0);
      return false;
    }
  } else {
    bool sub = false, pull = false;
    // Both calls are made before either result is tested, so a failed service call does not skip
    // the event query.
    int sv = NVC_Get_Service(h);
    int ev = NVC_Event_GetCap(h, &sub, &pull);
    if (sv || ev) {
      failure_step(0);
      return false;
    }
    subscription_flag_ = sub;
    pull_flag_ = pull;
    // The refresh replaces the profile cache that a search holds for as long as it polls the
    // device: while one does, the refresh waits for a later pass instead of for the search, so
    // the login thread never waits on what a search's caller may be doing.
    std::unique_lock<std::shared_mutex> media(media_mtx_, std::try_to_lock);
    if (media.owns_lock()) {
      const bool media_ok = fetch_media(h, true);
      // The addresses are fetched again if the last count of profiles was zero or a channel's used
      // mark has changed. Otherwise the known ones stay.
      if (media_ok && (uri_profile_num_ == 0 || handle_channel_info())) {
        std::lock_guard<std::mutex> lock(mutex_);
        uri_profile_num_ = h->profile_num;
        // A failure here keeps the earlier address list and does not end the connection.
        if (fetch_uris(h) == 0) collect_stream_addrs_locked();
      }
      media.unlock();
      if (!media_ok) {
        failure_step(0);
        return false;
      }
    }
    access_info();
  }
  if (!alarm_th_.joinable() && running_) notify_status(true, subscription_flag_, pull_flag_);
  wait_event(true, layer_settings::instance().retry_ms);
  return true;
}

// Closing the handle is what sends run_conn back to connect_once. connected_ goes first, so
// parameter calls are refused before the handle disappears.
void device::failure_step(int code) {
  connected_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_addrs_.clear();
    if (handle_) {
      nvc_dev_close(handle_);
      handle_ = nullptr;
    }
    date_time_ = WZNet_SysTemDateAndTime_s{};
    time_zone_ = 0;
  }
  stop_streams(false);
  if (running_) {
    // Refused credentials, open result 401, arrive as code 104 and are reported as 104 and then 2;
    // other failures report 2 alone.
    if (code != 0) report(code);
    report(2);
  }
  wait_event(true, layer_settings::instance().retry_ms);
}

// Returns true when the freshly fetched lists have replaced the current ones, which tells
// keep_alive_once to fetch the addresses again.
bool device::handle_channel_info() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handle_ || !handle_->capa || !handle_->capa->device) return false;
  NVC_DeviceCapa_s *d = handle_->capa->device;
  if (!d->chn_profiles || !d->chn_profiles_new) return false;
  for (int i = 0; i < d->chn_num; ++i) {
    // One differing channel is enough to swap the whole array; changes in other fields do not
    // count.
    if (d->chn_profiles[i].used != d->chn_profiles_new[i].used) {
      nvc_free_chn_profiles(d->chn_profiles, d->chn_num);
      d->chn_profiles = d->chn_profiles_new;
      // The old new-list now belongs to chn_profiles. Without an array of its own here, the next
      // refresh would free the list in use.
      d->chn_profiles_new =
          static_cast<NVC_ChnProfiles_s *>(calloc(static_cast<size_t>(d->chn_num), sizeof(NVC_ChnProfiles_s)));
      return true;
    }
  }
  return false;
}

void device::clear_channel_info() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handle_ || !handle_->capa || !handle_->capa->device) return;
  NVC_DeviceCapa_s *d = handle_->capa->device;
  nvc_free_chn_profiles(d->chn_profiles_new, d->chn_num);
  d->chn_profiles_new = nullptr;
  if (d->chn_num > 0)
    d->chn_profiles_new = static_cast<NVC_ChnProfiles_s *>(calloc(static_cast<size_t>(d->chn_num), sizeof(NVC_ChnProfiles_s)));
}

// Finds the host's own address towards the device by opening a TCP connection and asking which
// local address the socket got. Once found it is kept, and later calls return without connecting.
bool device::get_local_addr() {
  std::string ip;
  int port = port_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!local_addr_.empty()) return true;
    ip = ip_;
  }
  int a, b, c, d;
  char tail;
  // The extra %c catches trailing text: four numbers alone give 4, a character after them gives 5,
  // and a host name gives 0.
  if (sscanf(ip.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton also refuses parts above 255, which sscanf lets through.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  // On a non-blocking socket EINPROGRESS is the normal answer; the poll then waits up to 5
  // seconds.
  if (r == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) >= 0) {
      int err = 0;
      socklen_t len = sizeof err;
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      char text[INET_ADDRSTRLEN] = {0};
      // SO_ERROR carries the outcome of the background connect, such as a refused connection.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) == 0 &&
          inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
        std::lock_guard<std::mutex> lock(mutex_);
        local_addr_ = text;
        ok = true;
      }
    }
  }
  close(fd);
  return ok;
}

// Opens in plain HTTP first and asks the device for its protocols, moving to HTTPS if that is
// enabled. If the plain way fails, HTTPS is tried on the configured port itself. handle_ is set on
// success alone.
bool device::login_http_or_https(WZNet_RetVal_t &result) {
  if (!get_local_addr()) {
    result.code = 155;
    return false;
  }
  WZNet_Onvif_t in{};
  std::string pin_key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in.http_port = static_cast<uint16_t>(port_);
    in.timeout = layer_settings::instance().open_timeout_s;
    copy_text(in.ip, ip_.c_str());
    // Credentials that do not fit are refused rather than cut: a cut password is another one.
    if (user_.size() >= sizeof in.user || password_.size() >= sizeof in.password) {
      // Same code as a refusal by the device, so failure_code turns it into status 104. An array
      // of N characters holds N-1 and the terminator, hence the >= above.
      result.code = 401;
      return false;
    }
    copy_text(in.user, user_.c_str());
    copy_text(in.password, password_.c_str());
    pin_key = ip_;
  }
  {
    std::lock_guard<std::mutex> lock(cancel_mtx_);
    in.cancel = cancel_;
  }
  in.https = 0;
  // Turns a copy of the plain settings into HTTPS ones. Pins are kept per address and HTTPS port,
  // so two ports on one address have separate pins.
  auto with_pin = [&pin_key](WZNet_Onvif_t &o, int https_port) {
    o.http_port = 0;
    o.https = 1;
    o.https_port = https_port;
    const std::string key = onvif_pin_key(pin_key, https_port);
    o.key_hash = pinned_hash(key);
    // The key is captured by value because this callback is stored in the settings and may run
    // after the lambda's locals are gone.
    o.on_key_hash = [key](const std::string &hash) { learn_hash(key, hash); };
  };
  WZNet_RetVal_t r1{}, r2{};
  NVC_Dev_s *first = nvc_dev_open(&in, &r1);
  WZNet_Protol_s proto{};
  if (first && NVC_Get_NetworkProtocolRequest(first, &proto) == 0) {
    first->has_media2 = 0;
    NVC_Dev_s *kept = first;
    WZNet_RetVal_t kept_r = r1;
    if (proto.https_listed && proto.https_enabled && proto.https_port > 0) {
      WZNet_Onvif_t tls = in;
      with_pin(tls, proto.https_port);
      // The plain handle stays open until the HTTPS one succeeds, so a failed attempt still leaves
      // a working connection.
      NVC_Dev_s *second = nvc_dev_open(&tls, &r2);
      if (second) {
        second->has_media2 = 0;
        nvc_dev_close(first);
        kept = second;
        kept_r = r2;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = kept;
    result = kept_r;
    return true;
  }
  // Reached with an open handle when the protocol query failed; it is closed before the second
  // attempt.
  if (first) nvc_dev_close(first);
  WZNet_Onvif_t tls = in;
  with_pin(tls, port_);
  NVC_Dev_s *second = nvc_dev_open(&tls, &r2);
  if (second) {
    second->has_media2 = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = second;
    result = r2;
    return true;
  }
  // The plain open's code names the cause best (401 among them); the TLS retry only when it
  // gave one of its own and the plain open none.
  if (r1.code != 0)
    result = r1;
  else if (r2.code != 0)
    result = r2;
  return false;
}

// "GMT+08:00" gives 8 * 3600 = 28800, and "UTC-03:30" gives -(3 * 3600 + 30 * 60) = -12600. A text
// without a sign, or with nothing after it, falls back to the host's offset.
int device::convert_device_time_zone(const char *tz) {
  auto host_offset = [] {
    time_t now = time(nullptr);
    struct tm local, utc;
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    // Reading both broken-down times as UTC makes their difference the offset: a host two hours
    // ahead gives 7200.
    return static_cast<int>(timegm(&local) - timegm(&utc));
  };
  if (!tz || !*tz) return host_offset();
  const char *sign = strchr(tz, '+');
  bool negative = false;
  if (!sign) {
    sign = strchr(tz, '-');
    negative = sign != nullptr;
  }
  if (!sign) return host_offset();
  const std::string rest = sign + 1;
  int offset = 0;
  const size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    const std::string h = rest.substr(0, colon), m = rest.substr(colon + 1);
    if (h.empty() || m.empty()) return host_offset();
    offset = atoi(h.c_str()) * 3600 + atoi(m.c_str()) * 60;
  } else {
    if (rest.empty()) return host_offset();
    offset = atoi(rest.c_str()) * 3600;
  }
  return negative ? -offset : offset;
}

// Called on the login thread. An earlier alarm thread is joined before a new one is assigned,
// since overwriting a joinable std::thread ends the process.
void device::notify_status(bool connected, bool subscription, bool pull) {
  if (!connected || !running_) {
    connected_ = false;
    return;
  }
  if (alarm_th_.joinable()) {
    connected_ = false;
    {
      std::lock_guard<std::mutex> l(alarm_mtx_);
      alarm_cv_.notify_all();
    }
    alarm_th_.join();
  }
  // Set before the thread starts, so the thread finds the device connected from its first step.
  connected_ = true;
  alarm_th_ = std::thread([this, subscription, pull] { run_alarm(subscription, pull); });
}

// Two channels with the first in use give {"data":[{"ChnStatus":2},{"ChnStatus":0}]}. The text is
// built under mutex_, which is released before the callback runs.
bool device::access_info() {
  if (!running_ || !connected_) return false;
  std::string json = "{\"data\":[";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = channel_count_locked();
    const NVC_ChnProfiles_s *lists =
        handle_ && handle_->capa && handle_->capa->device ? handle_->capa->device->chn_profiles : nullptr;
    const int listed = handle_ && handle_->capa && handle_->capa->device ? handle_->capa->device->chn_num : 0;
    for (int i = 0; i < count; ++i) {
      // count may come from relay_num and exceed the list, so entries beyond it are reported as
      // unused.
      const bool used = lists && i < listed && lists[i].used;
      if (i) json += ",";
      json += "{\"ChnStatus\":" + std::to_string(used ? 2 : 0) + "}";
    }
  }
  json += "]}";
  std::lock_guard<std::mutex> cb(cb_mtx_);
  // Asked again under cb_mtx_, as a logout may have come while the text was being built.
  if (!running_ || !connected_ || !msg_cb_) return false;
  // The text lives until this call returns; a receiver that needs it longer has to copy it.
  msg_cb_(611, const_cast<char *>(json.c_str()), static_cast<uint32_t>(json.size()), user_data_);
  return true;
}

bool device::get_login_rsp(LoginRsp *out, unsigned length) {
  std::shared_ptr<NVC_Dev_s> h = hold_handle();
  if (!out || !h) return false;
  WZNet_DevInfo_s info{};
  WZNet_NetworkInfo_s net{};
  const int r1 = NVC_Get_DeviceInfo(h.get(), &info);
  const int r2 = NVC_Get_NetworkInterfacesInfo(h.get(), &net);
  LoginRsp rsp{};
  const int channels = info.chn_num;
  rsp.DevType = channels >= 2 ? 1 : 2;
  // The field is one byte: 0 channels become 1, and 300 become 255.
  rsp.ChannelNum = static_cast<uint8_t>(channels <= 0 ? 1 : (channels > 255 ? 255 : channels));
  copy_text(rsp.DevVer, info.firmware_version);
  copy_text(rsp.DeviceName, info.hardware_id);
  copy_text(rsp.DeviceType, info.model);
  copy_text(rsp.SerialNumber, info.serial_number);
  copy_text(rsp.MacAddr, net.mac);
  if (!h->capa || !h->capa->ptz || h->capa->ptz->present == 0) rsp.CapFlags |= 0x200;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    login_rsp_ = rsp;
  }
  // A caller with a shorter buffer gets the leading bytes, and nothing is written past length. The
  // copy is made even if a query failed, which the return value tells.
  memcpy(out, &rsp, length < sizeof rsp ? length : sizeof rsp);
  // The channel state message follows on the task pool; the task keeps the device alive.
  auto *ref = new (std::nothrow) std::shared_ptr<device>(shared_from_this());
  // An accepted task owns the reference and deletes it; a refused one leaves that to this line.
  if (ref && sl_task_add(&update_status_task, ref) != 0) delete ref;
  return r1 == 0 && r2 == 0;
}

// True means connected, not filled: without device capabilities the fields of out keep their
// earlier values.
bool device::get_services(Onvif_ser_s &out) {
  if (!connected_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ && handle_->capa && handle_->capa->device) {
    out.http_firmware_upgrade = handle_->capa->device->HttpFirmwareUpgrade;
    out.osd = handle_->has_media2 ? capa_[1] : capa_[0];
  }
  return true;
}

// The adapter gets a weak reference, so it does not by itself keep the device alive. An unknown
// parameter type and a missing connection both return 0.
int device::query_param(const JTNetQueryParamParam &req) {
  auto adapter = get_param_class(req.param_type, weak_from_this());
  if (!adapter || !connected_) return 0;
  return adapter->QueryParam(req);
}

int device::query_param_ex(const JTNetQueryParamParamEx &req) {
  auto adapter = get_param_class(req.param_type, weak_from_this());
  if (!adapter || !connected_) return 0;
  return adapter->QueryParamEx(req);
}

int device::set_param(const JTNetSetParamParam &req) {
  auto adapter = get_param_class(req.param_type, weak_from_this());
  if (!adapter || !connected_) return 0;
  return adapter->SetParam(req);
}

bool device::reboot_device(char *message, unsigned length) {
  std::shared_ptr<NVC_Dev_s> h = hold_handle();
  if (!h) return false;
  char buf[256] = {0};
  const int r = NVC_RebootDev_Operation(h.get(), buf);
  if (message && length) {
    memset(message, 0, length);
    // Copies at most length - 1 bytes into the zeroed buffer, so the text stays terminated even
    // when cut.
    memcpy(message, buf, strnlen(buf, length - 1));
  }
  return r == 0;
}

int device::get_rtsp_port() {
  std::lock_guard<std::mutex> lock(mutex_);
  int port = 0;
  for (const std::string &addr : stream_addrs_) {
    std::string text = addr;
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos && scheme > 0) text = text.substr(scheme + 3);
    port = 554;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      const size_t slash = text.find('/', colon);
      if (slash != std::string::npos) {
        const std::string num = text.substr(colon + 1, slash - colon - 1);
        char *end = nullptr;
        const long v = strtol(num.c_str(), &end, 10);
        // The whole text between colon and slash must be a number from 1 to 65535; otherwise 554
        // stands.
        if (!num.empty() && end && *end == '\0' && v > 0 && v <= 65535) port = static_cast<int>(v);
      }
    }
  }
  return port;
}

}  // namespace wz_onvifs
