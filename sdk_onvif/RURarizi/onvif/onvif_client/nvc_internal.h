// Internals shared by the members of the ONVIF client library.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "nvc_api.h"
#include "nvc_text.h"
#include "soapH.h"
#include "httpda.h"
#include "wsaapi.h"

extern struct Namespace namespacess[];
extern struct Namespace namespacestest2[];
extern struct Namespace probe_namespaces[];

#define NVC_SRC_API "sdk_onvif/RURarizi/onvif/onvif_client/nvc_api"
#define NVC_SRC_CLIENT "sdk_onvif/RURarizi/onvif/onvif_client/onvif_client"
#define NVC_SRC_EXTEND "sdk_onvif/RURarizi/onvif/nvc_client_extend"

#define NVC_INVALID(dev) printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", __func__, __LINE__)

// The one prologue of every member taking a handle: the handle is looked up in the handle table
// and the device held until the member returns; a handle that is not open (stale, copied, closed
// or null) or a null record among the rest fails the call with -1. Declares `dev`.
#define NVC_ENTER(...)                                                            \
  const std::shared_ptr<NVC_Dev_s> nvc_hold_ = nvc::enter(__func__, __VA_ARGS__); \
  if (!nvc_hold_) return -1;                                                      \
  NVC_Dev_s *const dev = nvc_hold_.get()

namespace nvc {

// The open handle, held for one call; null when the handle is not open.
std::shared_ptr<NVC_Dev_s> hold(const void *handle);

// `hold` for the prologue: also null, with a message naming the member, when a record is null.
template <typename... Records>
std::shared_ptr<NVC_Dev_s> enter(const char *func, const void *handle, const Records &...records) {
  std::shared_ptr<NVC_Dev_s> dev = hold(handle);
  if (!dev || (... || !records)) {
    printf("[%s]: Error: no such handle or a null argument, handle:%p\n", func, handle);
    return nullptr;
  }
  return dev;
}

// Blocks SIGPIPE for the calling thread during a call and swallows one raised on the way:
// TLS writes go through OpenSSL's socket BIO, which cannot pass MSG_NOSIGNAL.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// One SOAP context for one call; destroyed on every path.
class Context {
 public:
  Context(NVC_Dev_s *dev, int mode) : soap_(creat_soap(dev, mode)) {}
  ~Context() { destroy_soap(soap_); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  explicit operator bool() const { return soap_ != nullptr; }
  struct soap *get() const { return soap_; }
  operator struct soap *() const { return soap_; }

 private:
  struct soap *soap_;
};

void print_fault(struct soap *soap, const char *src, const char *func, int line);

// True when both texts are the same IPv4 or the same IPv6 address.
bool same_address(const char *a, const char *b);

// May the HTTP retry answer the 401 the context holds? From the device's own address any
// challenge; from another host (one a device's reply named) only a Digest one, or the password
// would go to it in Basic form.
bool http_retry_allowed(const NVC_Dev_s *dev, struct soap *soap);

// Retries of one call: HTTP Digest on a 401, then one WS-UsernameToken attempt.
// Returns 0, 401 or the context's error. `call` issues the generated call once.
template <typename Call>
int run_call(NVC_Dev_s *dev, struct soap *soap, const char *func, Call call, bool digest = true,
             bool no_device_clock = false) {
  SigpipeGuard guard;
  call(soap);
  if (digest && soap->error == 401 && http_retry_allowed(dev, soap)) {
    struct http_da_info info;
    memset(&info, 0, sizeof info);
    http_da_save(soap, &info, soap->authrealm, dev->user, dev->password);
    call(soap);
    http_da_release(soap, &info);
  }
  if (soap->error == 401 || IsNeedWsse(soap)) {
    char id[100];
    copy(id, soap_wsa_rand_uuid(soap));
    if (soap_wsse_add_UsernameTokenDigest(soap, id, dev->user, dev->password, dev, no_device_clock) == 0)
      call(soap);
  }
  if (soap->error != SOAP_OK) {
    print_fault(soap, NVC_SRC_CLIENT, func, __LINE__);
    return IsNeedWsse(soap) ? 401 : soap->error;
  }
  return 0;
}

// The retries of `run_call` for the calls that carry a WS-Addressing header: the header is made
// again before every attempt, since a reply replaces the context's header with the device's.
// The WS-UsernameToken identifier is the MessageID when `reuse_id`, else a fresh UUID.
template <typename Call>
int run_wsa_call(NVC_Dev_s *dev, struct soap *soap, const char *src, const char *func, const char *to,
                 const char *action, bool reuse_id, Call call) {
  SigpipeGuard guard;
  char message_id[100];
  copy(message_id, soap_wsa_rand_uuid(soap));
  auto header = [&] { return create_soap_header(soap, to, action, message_id) != nullptr; };
  if (!header()) return -1;
  call(soap);
  if (soap->error == 401 && http_retry_allowed(dev, soap)) {
    struct http_da_info info;
    memset(&info, 0, sizeof info);
    http_da_save(soap, &info, soap->authrealm, dev->user, dev->password);
    if (header()) call(soap);
    http_da_release(soap, &info);
  }
  if (soap->error == 401 || IsNeedWsse(soap)) {
    char id[100];
    copy(id, reuse_id ? message_id : soap_wsa_rand_uuid(soap));
    if (soap_wsse_add_UsernameTokenDigest(soap, id, dev->user, dev->password, dev, false) == 0) {
      struct _wsse__Security *sec = soap->header->wsse__Security;
      if (header()) {
        soap->header->wsse__Security = sec;
        call(soap);
      }
    }
  }
  if (soap->error != SOAP_OK) {
    print_fault(soap, src, func, __LINE__);
    return IsNeedWsse(soap) ? 401 : soap->error;
  }
  return 0;
}

constexpr char kActPullMessages[] =
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";

// Receive time-out of a long poll: the poll's own time-out in whole seconds, at least one, so
// that a short poll never waits without limit, plus `margin_s`.
inline void set_pull_timeout(struct soap *soap, int64_t timeout_ms, int margin_s = 2) {
  // The device answers a poll without events when its wait ends: read a little longer than that,
  // or an empty poll ends as a receive time-out.
  const int64_t sec = (timeout_ms + 999) / 1000;
  soap->recv_timeout = static_cast<int>(std::min<int64_t>(sec > 0 ? sec : 1, 86400)) + margin_s;
}

// Receive time-out of a request that lets the device hold its answer for up to `wait_ms` (a
// WaitTime): that long plus the handle's own time-out for the way there and back.
inline void set_wait_timeout(struct soap *soap, const NVC_Dev_s *dev, int64_t wait_ms) {
  set_pull_timeout(soap, wait_ms, dev->timeout > 0 ? dev->timeout : 5);
}

// A time-out of a context (whole seconds, or microseconds as a negative number) for `ms`.
inline int soap_timeout_of(int64_t ms) {
  ms = std::max<int64_t>(ms, 1);
  return ms * 1000 < INT_MAX ? -static_cast<int>(ms * 1000) : static_cast<int>(std::min<int64_t>((ms + 999) / 1000, INT_MAX));
}

// Ends every exchange of the context within `left_ms`: the connect and each send and receive wait,
// and the whole transfer within the next whole second (the runtime counts it in seconds only), so
// that a device trickling its answer cannot hold it longer.
inline void limit_exchange(struct soap *soap, int64_t left_ms) {
  auto micros = [](int t) { return t > 0 ? int64_t{t} * 1000000 : (t < 0 ? -int64_t{t} : INT64_MAX); };
  const int limit = soap_timeout_of(left_ms);
  for (int *t : {&soap->connect_timeout, &soap->send_timeout, &soap->recv_timeout})
    if (micros(limit) < micros(*t)) *t = limit;
  const int whole_s = static_cast<int>(std::min<int64_t>((std::max<int64_t>(left_ms, 1) + 999) / 1000, INT_MAX));
  if (soap->transfer_timeout <= 0 || whole_s < soap->transfer_timeout) soap->transfer_timeout = whole_s;
}

// Waits until `until` unless the handle's calls or this thread's piece of work are cancelled
// first; false when cancelled.
inline bool pause_until(const NVC_Dev_s *dev, std::chrono::steady_clock::time_point until) {
  return nvc_cancel::wait_until(dev->cancel, nvc_cancel_scope::current(), until);
}

// Calls fn(topic text, message XML) for every notification with both, in reply order.
void for_each_notification(const _tev__PullMessagesResponse &rsp,
                           const std::function<void(const char *, const char *)> &fn);

// One call of the frame against one service address: the context and the endpoint (F3, F4),
// then `run` with the retries of `run_call`. The context lives as long as the object, so replies
// stay readable until it goes.
class ServiceCall {
 public:
  ServiceCall(NVC_Dev_s *dev, const char *xaddr) : dev_(dev), ctx_(dev, 0) {
    ok_ = ctx_ && xaddr && GetEndPointStr(xaddr, ep_, dev, 0);
  }
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;
  explicit operator bool() const { return ok_; }
  struct soap *soap() const { return ctx_.get(); }
  // f(context, endpoint) issues the generated call once.
  template <typename F>
  int run(const char *func, F f) {
    return run_call(dev_, ctx_, func, [&](struct soap *s) { f(s, ep_); });
  }

 private:
  NVC_Dev_s *dev_;
  Context ctx_;
  char ep_[256] = {0};
  bool ok_ = false;
};

// The media1 VideoEncoding names, in the schema's order (0 JPEG, 1 MPEG4, 2 H264).
constexpr const char *kMedia1Encodings[] = {"JPEG", "MPEG4", "H264"};

// The number of a media1 encoding name; -1 for a name outside the schema's three, such as the
// H265 that devices also send there.
inline int media1_encoding(const std::string &name) {
  for (int e = 0; e < 3; ++e)
    if (name == kMedia1Encodings[e]) return e;
  return -1;
}

// True for a present, non-empty text.
inline bool has_text(const char *s) { return s && s[0]; }

// The media1 and media2 service addresses; null when the device has none.
inline const char *media1(NVC_Dev_s *dev) { return dev->capa && dev->capa->media ? dev->capa->media->XAddr : nullptr; }
inline const char *media2(NVC_Dev_s *dev) { return dev->capa ? dev->capa->media2 : nullptr; }

// A copy of v in the context's memory; null when it has none left.
template <typename T>
T *value(struct soap *s, T v) {
  auto *p = static_cast<T *>(soap_malloc(s, sizeof(T)));
  if (p) *p = v;
  return p;
}

// Releases the profile cache (`profile_tn` and the buffers its entries own) and clears it.
void free_profiles(NVC_Dev_s *dev);

// Endpoint of a service address (F4): false when it is missing or refused.
bool service_endpoint(NVC_Dev_s *dev, const char *xaddr, char out[256]);

}  // namespace nvc
