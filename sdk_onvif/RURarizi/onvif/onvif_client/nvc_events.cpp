// Event service: capabilities, push subscription (Subscribe, Renew, Unsubscribe) and pull point.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nvc_internal.h"
#include "event_server.h"

namespace {

// Action URIs, one per request type, handed to run_wsa_call together with the device and soap
// context. A request and its action have to match, since WS-Addressing uses the action to tell the
// receiver which operation is meant. Calls about the service go to the event XAddr; calls about an
// existing subscription go to the address kept in dev->subscription_addr.
constexpr char kActGetProperties[] = "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest";
constexpr char kActGetCap[] = "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest";
constexpr char kActGetCapTds[] = "http://www.onvif.org/ver10/device/wsdl/GetServiceCapabilities";
constexpr char kActSubscribe[] = "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest";
constexpr char kActUnsubscribe[] = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";
constexpr char kActRenew[] = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
constexpr char kActSync[] =
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointRequest";
constexpr char kActCreatePull[] =
    "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest";

// Yields nullptr if the device, its capability block or the events block is absent, so callers
// test one pointer instead of three.
NVC_EventsCapa_s *events_of(NVC_Dev_s *dev) { return dev && dev->capa ? dev->capa->events : nullptr; }

// Gate for calls that use the event XAddr. Once it returns true, dev->capa->events is known to be
// non-null, which is why callers dereference that chain without further tests. An address shorter
// than two characters counts as absent, and strnlen keeps the read inside the field even if it has
// no terminator. func is the caller's name, for the log.
bool event_service_ok(NVC_Dev_s *dev, const char *func) {
  NVC_EventsCapa_s *e = events_of(dev);
  if (!e || strnlen(e->XAddr, sizeof e->XAddr) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return false;
  }
  return true;
}

// Stores a device's subscription address; one that is not a plain http(s) URL is refused.
bool store_subscription(NVC_Dev_s *dev, const char *addr, size_t len, const char *func) {
  // Validation comes before the old address is touched, so a refused one leaves the current
  // subscription in place.
  if (!nvc_valid_device_url(addr, len)) {
    printf("[%s][%d]--->>> subscription address refused\n", func, __LINE__);
    return false;
  }
  // Clearing first removes the tail of a longer previous address and supplies the terminator,
  // because memcpy copies only len characters. The validator caps len at 255, so the field must
  // hold at least 256 bytes.
  memset(dev->subscription_addr, 0, sizeof dev->subscription_addr);
  memcpy(dev->subscription_addr, addr, len);
  return true;
}

}  // namespace

bool nvc_valid_device_url(const char *url, size_t len) {
  if (!url || len == 0 || len >= 256) return false;
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Leaves only printable ASCII: 0x20 and below covers space, line breaks and NUL, 0x7f and
    // above covers DEL and non-ASCII bytes. Quotes and angle brackets are refused too, as they
    // delimit XML markup.
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '"' || c == '\\') return false;
  }
  return true;
}

void nvc::for_each_notification(const _tev__PullMessagesResponse &rsp,
                                const std::function<void(const char *, const char *)> &fn) {
  // Reply order: a start and its stop in one reply must reach the caller as the device sent them.
  for (const wsnt__NotificationMessageHolderType *n : rsp.wsnt__NotificationMessage) {
    // Entries without a payload or with an empty topic are skipped, so fn may use both pointers
    // without null checks.
    if (!n || !n->Message.__any || !n->Topic || !n->Topic->__mixed || !*n->Topic->__mixed) continue;
    fn(n->Topic->__mixed, n->Message.__any);
  }
}

int NVC_Get_Event_Properties(void *handle) {
  NVC_ENTER(handle);
  if (!event_service_ok(dev, __func__)) return -1;
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->events->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tev__GetEventProperties req;
  _tev__GetEventPropertiesResponse rsp;
  // The reply body is not read; the caller learns only whether the request succeeded.
  return nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActGetProperties, false, [&](struct soap *s) {
    soap_call___tev__GetEventProperties(s, ep, nullptr, &req, rsp);
  });
}

// Both outputs are cleared before the first check that follows NVC_ENTER, so the later error
// returns leave them false.
int NVC_Event_GetCap(void *handle, bool *subscription_policy, bool *pull_point) {
  NVC_ENTER(handle, subscription_policy, pull_point);
  *subscription_policy = false;
  *pull_point = false;
  if (!event_service_ok(dev, __func__)) return -1;
  // Missing policy support is only logged; the request is still sent and the device's reply
  // decides the result.
  if (!dev->capa->events->WSSubscriptionPolicySupport)
    printf("[%s][%d]--- ####WSSubscriptionPolicySupport == 0\n ", __func__, __LINE__);
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->events->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tev__GetServiceCapabilities req;
  _tev__GetServiceCapabilitiesResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActGetCap, false, [&](struct soap *s) {
    soap_call___tev__GetServiceCapabilities(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  if (rsp.Capabilities) {
    // These attributes are optional in the reply and arrive as pointers; a null one means the
    // device did not state it, and the output stays false.
    if (rsp.Capabilities->WSSubscriptionPolicySupport)
      *subscription_policy = *rsp.Capabilities->WSSubscriptionPolicySupport;
    if (rsp.Capabilities->WSPullPointSupport) *pull_point = *rsp.Capabilities->WSPullPointSupport;
  }
  return 0;
}

int NVC_Event_GetCap_tds(void *handle, bool *subscription_policy, bool *pull_point) {
  NVC_ENTER(handle, subscription_policy, pull_point);
  if (!event_service_ok(dev, __func__)) {
    *subscription_policy = false;
    *pull_point = false;
    return -1;
  }
  if (!dev->capa->events->WSSubscriptionPolicySupport) {
    printf("[%s][%d]--- ####WSSubscriptionPolicySupport == 0\n ", __func__, __LINE__);
    *subscription_policy = false;
  }
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->events->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tds__GetServiceCapabilities req;
  _tds__GetServiceCapabilitiesResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActGetCapTds, false, [&](struct soap *s) {
    soap_call___tds__GetServiceCapabilities(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  if (rsp.Capabilities) {
    *subscription_policy = false;
    *pull_point = false;
  }
  return 0;
}

// Asks the device to push events to our listener, then keeps the subscription address from the
// reply for Renew and UnSubscribe. It succeeds only if such an address could be stored.
int NVC_Event_SubscribeProcess(void *handle, WZNet_EvnetInfo_s *info) {
  NVC_ENTER(handle, info);
  if (!event_service_ok(dev, __func__)) return -1;
  // The consumer address names our own listener: it must be an IPv4 literal.
  char local_ip[16];
  nvc::copy(local_ip, info->local_ip);
  struct in_addr a;
  if (inet_pton(AF_INET, local_ip, &a) != 1 || info->local_port == 0 || info->local_port > 65535) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", __func__, __LINE__);
    return -1;
  }
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->events->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char consumer[256];
  // At its longest this is 48 characters: 7 for the scheme, 15 for the IPv4 text, 1 for the colon,
  // 5 for the port and 20 for the path.
  snprintf(consumer, sizeof consumer, "http://%s:%u/onvif_notify_server", local_ip, info->local_port);
  char termination[16];
  snprintf(termination, sizeof termination, "PT%dS", info->termination_sec);
  _wsnt__Subscribe req;
  // Resets the whole reference to defaults, so it has to run before Address is set or it would
  // wipe it.
  soap_default_wsa__EndpointReferenceType(ctx, &req.ConsumerReference);
  req.ConsumerReference.Address = consumer;
  std::string initial = termination;
  // The request holds a pointer to initial, which therefore lives at function scope until the call
  // is done. With zero or a negative duration the element is left out and the device chooses the
  // lifetime.
  if (info->termination_sec > 0) req.InitialTerminationTime = &initial;
  _wsnt__SubscribeResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActSubscribe, false, [&](struct soap *s) {
    soap_call___tev__Subscribe(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  const wsa__EndpointReferenceType &ref = rsp.SubscriptionReference;
  bool stored = false;
  if (ref.Address && *ref.Address) {
    stored = store_subscription(dev, ref.Address, strlen(ref.Address), __func__);
  } else if (ref.__size > 0 && ref.__any && ref.__any[0]) {
    const char *http = strstr(ref.__any[0], "http");
    if (http) {
      const char *end = strchr(http, '<');
      size_t len = end ? static_cast<size_t>(end - http) : strlen(http);
      stored = store_subscription(dev, http, len, __func__);
    }
  }
  if (!stored) return -1;
  // From now on this device may notify our pushed-event server.
  if (!dev->push_sender) {
    dev->push_sender = 1;
    event_server::add_sender(dev->ip);
  }
  return 0;
}

int NVC_Event_UnSubscribe(void *handle) {
  NVC_ENTER(handle);
  if (strnlen(dev->subscription_addr, sizeof dev->subscription_addr) < 2) return -1;
  char to[256];
  // Both the copy and the endpoint are taken before the stored address is wiped, since the request
  // below still needs them.
  nvc::copy(to, dev->subscription_addr);
  char ep[256] = {0};
  const bool ep_ok = GetEndPointStr(to, ep, dev, 0);
  // Forgotten from here on, whatever the device answers.
  memset(dev->subscription_addr, 0, sizeof dev->subscription_addr);
  if (dev->push_sender) {
    dev->push_sender = 0;
    event_server::remove_sender(dev->ip);
  }
  // Tested only after the wipe, so a failed endpoint lookup still ends the subscription on our
  // side and removes the sender.
  if (!ep_ok) return -1;
  nvc::Context ctx(dev, 2);
  if (!ctx) return -1;
  _wsnt__Unsubscribe req;
  _wsnt__UnsubscribeResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, to, kActUnsubscribe, false, [&](struct soap *s) {
    soap_call___tev__Unsubscribe(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  printf("<%s>:(%d), ------------unsubscribe success\n", __func__, __LINE__);
  return 0;
}

// Works on whichever address was stored last, by SubscribeProcess or PullPointSubscription, as
// both share one field.
int NVC_Event_Renew(void *handle, unsigned long termination_sec) {
  NVC_ENTER(handle);
  if (strnlen(dev->subscription_addr, sizeof dev->subscription_addr) < 2) return -1;
  // "PT0S" asks the device to end the subscription at once: never renew with it.
  if (termination_sec == 0) {
    printf("[%s][%d]--->>> renew with a zero duration refused\n", __func__, __LINE__);
    return -1;
  }
  char to[256];
  nvc::copy(to, dev->subscription_addr);
  char ep[256] = {0};
  if (!GetEndPointStr(to, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 2);
  if (!ctx) return -1;
  char termination[32];
  // A value of 60 gives "PT60S". The largest 64-bit value has 20 digits, needing 24 bytes with the
  // terminator, so 32 is enough.
  snprintf(termination, sizeof termination, "PT%luS", termination_sec);
  _wsnt__Renew req;
  req.TerminationTime = termination;
  _wsnt__RenewResponse rsp;
  return nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, to, kActRenew, true, [&](struct soap *s) {
    soap_call___tev__Renew(s, ep, nullptr, &req, rsp);
  });
}

int NVC_Event_SetSynchronizationPoint(void *handle) {
  NVC_ENTER(handle);
  // The address test requires an earlier successful subscription; the events_of test is needed
  // because WSPullPointSupport is read through the same chain below.
  if (!events_of(dev) || strnlen(dev->subscription_addr, sizeof dev->subscription_addr) < 2) {
    NVC_INVALID(dev);
    return -1;
  }
  if (!dev->capa->events->WSPullPointSupport)
    printf("[%s][%d] ####WSSubscriptionPolicySupport == 0\n ", __func__, __LINE__);
  char ep[256] = {0};
  if (!GetEndPointStr(dev->subscription_addr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tev__SetSynchronizationPoint req;
  _tev__SetSynchronizationPointResponse rsp;
  return nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActSync, true, [&](struct soap *s) {
    soap_call___tev__SetSynchronizationPoint(s, ep, nullptr, &req, rsp);
  });
}

// Creates the subscription that PullMsg later reads from. It does not register a push sender,
// because here we fetch the events ourselves.
int NVC_Event_PullPointSubscription(void *handle, int termination_sec) {
  NVC_ENTER(handle);
  if (!event_service_ok(dev, __func__)) return -1;
  if (!dev->capa->events->WSPullPointSupport) printf("[%s][%d] ####WSPullsupport== 0\n ", __func__, __LINE__);
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->events->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char termination[16];
  snprintf(termination, sizeof termination, "PT%dS", termination_sec);
  std::string initial = termination;
  _tev__CreatePullPointSubscription req;
  if (termination_sec > 0) req.InitialTerminationTime = &initial;
  _tev__CreatePullPointSubscriptionResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, ep, kActCreatePull, true, [&](struct soap *s) {
    soap_call___tev__CreatePullPointSubscription(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  const char *addr = rsp.SubscriptionReference.Address;
  // An address that fails validation is an error. A reply with no address still returns 0 and
  // leaves the stored one unchanged.
  if (addr && *addr && !store_subscription(dev, addr, strlen(addr), __func__)) return -1;
  return 0;
}

int NVC_Event_PullMsg(void *handle, int timeout_ms, int message_limit, NVC_AlarmMsgCallback cb, void *user) {
  NVC_ENTER(handle);
  if (!event_service_ok(dev, __func__)) return -1;
  if (strnlen(dev->subscription_addr, sizeof dev->subscription_addr) < 2) return -1;
  char to[256];
  nvc::copy(to, dev->subscription_addr);
  char ep[256] = {0};
  if (!GetEndPointStr(to, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  // The wait is set on the context as well as in the request, so both sides work from the same
  // timeout_ms. It has to precede the call to have an effect on it.
  nvc::set_pull_timeout(ctx, timeout_ms);
  _tev__PullMessages req;
  req.Timeout = timeout_ms;
  req.MessageLimit = message_limit;
  _tev__PullMessagesResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_CLIENT, __func__, to, nvc::kActPullMessages, true,
                            [&](struct soap *s) { soap_call___tev__PullMessages(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  // Without a callback the messages have still been pulled from the device; they are dropped and
  // the call counts as a success.
  if (!cb) return 0;
  nvc::for_each_notification(rsp, [&](const char *topic, const char *message) {
    // Topic and payload are joined with no separator: "tns1:A" and "<m/>" become "tns1:A<m/>",
    // size 10. The string dies after each callback, so a callback that needs the text later must
    // copy it.
    std::string text = std::string(topic) + message;
    cb(text.c_str(), static_cast<int>(text.size()), nullptr, 0, user);
  });
  return 0;
}
