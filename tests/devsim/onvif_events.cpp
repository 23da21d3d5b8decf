// Event service of the simulated ONVIF device: capabilities, push subscriptions with their
// manager, and pull points that hand out the scripted events in order (long poll).
#include <chrono>
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::OnvifDevice;
using devsim::OnvifSubscription;

namespace {

using devsim::dev_of;

// Seconds a subscription lives when the client names no initial termination time.
constexpr time_t kDefaultTermination = 60;

// Seconds of a relative termination time ("PT60S"); -1 when it is not one.
long long relative_seconds(struct soap *soap, const std::string &text) {
  LONG64 ms = 0;
  // The leading P is checked first, so an absolute date and time is turned down before the
  // duration parser sees it.
  if (text.empty() || text[0] != 'P' || soap_s2xsd__duration(soap, text.c_str(), &ms) != SOAP_OK || ms < 0) return -1;
  // Whole seconds only: PT1.5S is 1500 ms and gives 1, while PT0.5S gives 0, which the callers
  // take as ending the subscription at once.
  return ms / 1000;
}

// Shared by Subscribe and CreatePullPointSubscription. It takes the device mutex itself, so the
// caller must not hold it. A bad termination time returns a fault before anything is added, and
// address and expires are set only on success.
int add_subscription(struct soap *soap, bool pull, const std::string *initial, const std::string &consumer,
                     std::string &address, time_t &expires) {
  OnvifDevice *d = dev_of(soap);
  time_t now = time(nullptr);
  long long secs = kDefaultTermination;
  if (initial) {
    secs = relative_seconds(soap, *initial);
    if (secs < 0) return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "unsupported termination time", nullptr);
  }
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &subs = d->subscriptions_locked();
  OnvifSubscription s;
  // Ids follow the size of the list, so they stay unique only as long as ended entries are kept in
  // it and not erased.
  s.id = static_cast<int>(subs.size()) + 1;
  s.pull = pull;
  // The third subscription, if a pull point, gets "pullpoint/3" and is served at
  // "/onvif/pullpoint/3"; live_subscription finds it again by that path alone.
  const std::string rel = std::string(pull ? "pullpoint/" : "subscription/") + std::to_string(s.id);
  s.path = "/onvif/" + rel;
  s.consumer = consumer;
  s.expires = now + static_cast<time_t>(secs);
  // With PT0S the client still gets a normal answer, but the first request to the new address is
  // refused.
  s.ended = secs == 0;
  // Starts behind the events already scripted: with five in the list the cursor is 5, and the
  // first one handed out is the sixth.
  s.cursor = d->events_locked().size();
  subs.push_back(s);
  address = d->config().subscription_address.empty() ? d->service_url(rel.c_str()) : d->config().subscription_address;
  expires = s.expires;
  return SOAP_OK;
}

// The live subscription served at this request's path, or null (caller holds the lock).
OnvifSubscription *live_subscription(struct soap *soap) {
  // The pointer leads into a vector that add_subscription appends to, so it must not be used once
  // the lock has been released.
  OnvifDevice *d = dev_of(soap);
  time_t now = time(nullptr);
  for (auto &s : d->subscriptions_locked()) {
    if (s.path != soap->path) continue;
    // Expiry is noticed here, when a request arrives. A subscription made at second 100 for 60
    // seconds is live through 159 and ended from 160 on.
    if (!s.ended && now >= s.expires) s.ended = true;
    return s.ended ? nullptr : &s;
  }
  return nullptr;
}

// An ended subscription, an expired one and a path that never existed all get this same fault.
int unknown_subscription(struct soap *soap) {
  return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "no such subscription", nullptr);
}

}  // namespace

int __tev__GetServiceCapabilities(struct soap *soap, _tev__GetServiceCapabilities *,
                                  _tev__GetServiceCapabilitiesResponse &r) {
  // The prefix keeps this operation apart from the device service's operation of the same name.
  DEVSIM_AUTH(soap, "tev:GetServiceCapabilities");
  r.Capabilities = soap_new_tev__Capabilities(soap);
  // Optional members are pointers, and their memory comes from the soap context because the answer
  // is serialized after this function returns.
  r.Capabilities->WSSubscriptionPolicySupport = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
  *r.Capabilities->WSSubscriptionPolicySupport = dev_of(soap)->config().subscription_policy;
  r.Capabilities->WSPullPointSupport = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
  *r.Capabilities->WSPullPointSupport = dev_of(soap)->config().pull_point;
  return SOAP_OK;
}

int __tds__GetServiceCapabilities(struct soap *soap, _tds__GetServiceCapabilities *,
                                  _tds__GetServiceCapabilitiesResponse &r) {
  DEVSIM_AUTH(soap, "tds:GetServiceCapabilities");
  r.Capabilities = soap_new_tds__DeviceServiceCapabilities(soap);
  return SOAP_OK;
}

int __tev__GetEventProperties(struct soap *soap, _tev__GetEventProperties *, _tev__GetEventPropertiesResponse &r) {
  DEVSIM_AUTH(soap, "GetEventProperties");
  r.TopicNamespaceLocation.push_back("http://www.onvif.org/onvif/ver10/topics/topicns.xml");
  r.wsnt__FixedTopicSet = true;
  return SOAP_OK;
}

int __tev__Subscribe(struct soap *soap, _wsnt__Subscribe *req, _wsnt__SubscribeResponse &r) {
  DEVSIM_AUTH(soap, "Subscribe");
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  OnvifDevice *d = dev_of(soap);
  const std::string consumer = req->ConsumerReference.Address ? req->ConsumerReference.Address : "";
  // Noted before the termination time is checked, so tests can read the values of a refused
  // request too.
  d->note("Subscribe/ConsumerReference", consumer);
  if (req->InitialTerminationTime) d->note("Subscribe/InitialTerminationTime", *req->InitialTerminationTime);
  std::string address;
  time_t expires = 0;
  if (int e = add_subscription(soap, false, req->InitialTerminationTime, consumer, address, expires)) return e;
  soap_default_wsa__EndpointReferenceType(soap, &r.SubscriptionReference);
  r.SubscriptionReference.Address = soap_strdup(soap, address.c_str());
  r.TerminationTime = static_cast<time_t *>(soap_malloc(soap, sizeof(time_t)));
  *r.TerminationTime = expires;
  return SOAP_OK;
}

int __tev__CreatePullPointSubscription(struct soap *soap, _tev__CreatePullPointSubscription *req,
                                       _tev__CreatePullPointSubscriptionResponse &r) {
  DEVSIM_AUTH(soap, "CreatePullPointSubscription");
  OnvifDevice *d = dev_of(soap);
  // A missing request is accepted here and gets the default lifetime.
  const std::string *initial = req ? req->InitialTerminationTime : nullptr;
  if (initial) d->note("CreatePullPointSubscription/InitialTerminationTime", *initial);
  std::string address;
  time_t expires = 0;
  if (int e = add_subscription(soap, true, initial, "", address, expires)) return e;
  soap_default_wsa__EndpointReferenceType(soap, &r.SubscriptionReference);
  r.SubscriptionReference.Address = soap_strdup(soap, address.c_str());
  r.wsnt__CurrentTime = time(nullptr);
  r.wsnt__TerminationTime = expires;
  return SOAP_OK;
}

int __tev__Renew(struct soap *soap, _wsnt__Renew *req, _wsnt__RenewResponse &r) {
  DEVSIM_AUTH(soap, "Renew");
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  OnvifDevice *d = dev_of(soap);
  d->note("Renew/TerminationTime", req->TerminationTime);
  long long secs = relative_seconds(soap, req->TerminationTime);
  if (secs < 0) return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "unsupported termination time", nullptr);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifSubscription *s = live_subscription(soap);
  if (!s) return unknown_subscription(soap);
  s->renewals += 1;
  // The new term counts from now and is not added to what is left: PT60S with 50 seconds remaining
  // gives 60, not 110.
  s->expires = time(nullptr) + static_cast<time_t>(secs);
  // A zero duration ends the subscription now.
  if (secs == 0) s->ended = true;
  r.TerminationTime = s->expires;
  return SOAP_OK;
}

int __tev__Unsubscribe(struct soap *soap, _wsnt__Unsubscribe *, _wsnt__UnsubscribeResponse &) {
  DEVSIM_AUTH(soap, "Unsubscribe");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifSubscription *s = live_subscription(soap);
  if (!s) return unknown_subscription(soap);
  // The entry stays in the list, only marked. A PullMessages waiting on it finds out at its next
  // lookup and answers with the fault.
  s->ended = true;
  return SOAP_OK;
}

int __tev__SetSynchronizationPoint(struct soap *soap, _tev__SetSynchronizationPoint *,
                                   _tev__SetSynchronizationPointResponse &) {
  DEVSIM_AUTH(soap, "SetSynchronizationPoint");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifSubscription *s = live_subscription(soap);
  if (!s) return unknown_subscription(soap);
  s->sync_points += 1;
  return SOAP_OK;
}

int __tev__PullMessages(struct soap *soap, _tev__PullMessages *req, _tev__PullMessagesResponse &r) {
  DEVSIM_AUTH(soap, "PullMessages");
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  OnvifDevice *d = dev_of(soap);
  d->note("PullMessages/Timeout", std::to_string(req->Timeout));
  d->note("PullMessages/MessageLimit", std::to_string(req->MessageLimit));
  // The wait is capped at 10 seconds, so a request for PT60S comes back empty after 10. A zero
  // time-out skips the wait and returns what is already there.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<LONG64>(req->Timeout, 10000));
  std::unique_lock<std::mutex> lock(d->mutex());
  OnvifSubscription *s = live_subscription(soap);
  if (!s || !s->pull) return unknown_subscription(soap);
  s->pulls += 1;
  const std::string path = s->path;
  // Long poll: hold the request until an event comes, the time-out passes or the device stops.
  while (!d->stopping() && std::chrono::steady_clock::now() < deadline) {
    // Looked up again on each round, because the wait releases the mutex and meanwhile the list
    // may have grown and moved, or the subscription may have ended.
    s = live_subscription(soap);
    if (!s) return unknown_subscription(soap);
    if (s->cursor < d->events_locked().size()) break;
    // Slices of at most 100 ms let the loop see an expiry or a stop even when nobody signals the
    // condition variable.
    d->events_cv().wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  // The loop can also end right after a wait, on the deadline or a stop, which leaves the earlier
  // pointer stale.
  s = live_subscription(soap);
  if (!s) return unknown_subscription(soap);
  const auto &events = d->events_locked();
  // Events past the limit wait for the next pull: five pending with a limit of 2 go out as 2, 2
  // and 1. They stay in the shared list, since every pull point has its own cursor.
  for (int n = 0; s->cursor < events.size() && n < req->MessageLimit; ++n, ++s->cursor) {
    const auto &e = events[s->cursor];
    auto *h = soap_new_wsnt__NotificationMessageHolderType(soap);
    h->Topic = soap_new_wsnt__TopicExpressionType(soap);
    h->Topic->Dialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
    // Copied into the soap context, as the answer is written after the lock is gone and the event
    // list may have changed by then.
    h->Topic->__mixed = soap_strdup(soap, e.topic.c_str());
    h->Message.__any = soap_strdup(soap, e.message.c_str());
    r.wsnt__NotificationMessage.push_back(h);
  }
  r.CurrentTime = time(nullptr);
  // Pulling does not extend the subscription; only Renew moves this time.
  r.TerminationTime = s->expires;
  return SOAP_OK;
}
